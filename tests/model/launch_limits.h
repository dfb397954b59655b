// Shared by the launch-limit tests of the baseline and the tiled matrix multiply: a load
// refused before the parameter block, a pass at a wide vocabulary whose every logit is known,
// and batch shapes told apart by which check stops them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpt2.h"
#include "tests/model/model_support.h"

// Loading a checkpoint whose file holds no parameters: a header that got past the checks would
// end at the parameter read instead, with another message.
inline Outcome load_refused(const HeaderDims& dims) {
  const std::string path = write_checkpoint("model", dims, {});
  GPT2 model;
  return run_expecting_exit([&] { gpt2_build_from_checkpoint(&model, path.c_str()); }, 1);
}

// A one-channel model with Vp logits, one pass over one token: the final layer normalisation
// of a single channel outputs its bias, so logit o is lnfb[0] * wte[o] rounded once. A launch
// that was refused would leave the zeros of the allocation.
inline void expect_every_logit_written(int Vp) {
  const HeaderDims dims{1, 1, 1, 1, 1, Vp};
  const size_t n = parameter_count(dims);
  const std::vector<float> params = numbered_params(n);
  const std::string path = write_checkpoint("model", dims, params);
  GPT2 model;
  gpt2_build_from_checkpoint(&model, path.c_str());
  int token = 0;
  const int saved = begin_stdout_capture();
  gpt2_forward(&model, &token, 1, 1);
  end_stdout_capture(saved);
  std::vector<float> logits(static_cast<size_t>(Vp));
  ASSERT_EQ(cudaMemcpy(logits.data(), model.acts.output, logits.size() * sizeof(float),
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  const float bias = params[n - 1];
  for (size_t o = 0; o < logits.size(); o++) {
    ASSERT_EQ(bits(logits[o]), bits(bias * params[o])) << "logit " << o;
  }
  gpt2_free(&model);
}

struct RowsCase {
  const char* name;
  int B, T;
  bool accepted;
};

inline void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }
inline std::string rows_case_name(const testing::TestParamInfo<RowsCase>& info) {
  return info.param.name;
}

// A batch of B * T tokens for a stand-in record (no parameters are read) whose last token id
// is out of range: an accepted shape ends at the token-id check, which comes after the shape
// checks, so nothing is allocated either way.
inline Outcome forward_with_bad_last_token(int B, int T) {
  GPT2 model;
  std::memset(&model, 0, sizeof model);
  model.config = GPT2Config{32, 1, 1, 1, 1, 1};  // maxT, V, Vp, L, NH, C
  float dummy = 0.0f;
  model.params_memory = &dummy;
  std::vector<int> inputs(static_cast<size_t>(B) * static_cast<size_t>(T), 0);
  inputs.back() = 1;
  return run_expecting_exit([&] { gpt2_forward(&model, inputs.data(), B, T); }, 1);
}

inline std::string bad_last_token_message(int B, int T) {
  return "GPT2 - Error: condition 0 <= inputs[i] && inputs[i] < V failed: i=" +
         std::to_string(B * T - 1) + ", inputs[i]=1, V=1\n";
}
