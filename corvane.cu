// The verification program: loads the model and one batch from the state file, runs the forward
// pass once and compares the logits with the recorded reference.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "gpt2.h"
#include "utils/cuda_utils.h"
#include "utils/utils.h"

#ifndef CORVANE_DATA_DIR
#error "CORVANE_DATA_DIR must name the directory of the two data files"
#endif

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;

  int deviceIdx = 0;
  CUDA_CHECK(cudaSetDevice(deviceIdx));
  CUBLAS_CHECK(cublasCreate_v2(&cublas_handle));
  // Only the off state of TF32 exists: the default math mode.
  constexpr int enable_tf32 = 0;
  static_assert(enable_tf32 == 0, "TF32 is off in every build");
  cublasMath_t cublas_math_mode = CUBLAS_DEFAULT_MATH;
  printf("corvane-kernels - TF32 Mode is turned %s\n", "OFF.");
  CUBLAS_CHECK(cublasSetMathMode(cublas_handle, cublas_math_mode));

  GPT2 model;
  gpt2_build_from_checkpoint(&model, CORVANE_DATA_DIR "/gpt2_124M.bin");
  const int V = model.config.vocab_size;
  const int Vp = model.config.padded_vocab_size;
  const int maxT = model.config.max_seq_len;

  FILE* state_file = FOPEN_CHECK(CORVANE_DATA_DIR "/gpt2_inference_verif.bin", "rb");
  int state_header[256];
  FREAD_CHECK(state_header, sizeof(int), 256, state_file);
  if (state_header[0] != 20240327) {
    printf("corvane - Bad magic state file\n");
    exit(1);
  }
  if (state_header[1] != 2) {
    fprintf(stderr, "corvane - Bad version in state file\n");
    exit(1);
  }
  const int B = state_header[2];
  const int T = state_header[3];
  if (!(0 <= T && T <= maxT)) {
    fprintf(stderr, "corvane - Error: condition 0 <= T && T <= maxT failed: T=%d, maxT=%d\n", T,
            maxT);
    exit(1);
  }
  // An empty batch has nothing to verify, and the counts below are 32-bit products; V <= Vp
  // holds for every loaded model, so the logits' B*T*Vp bounds B*T*V too.
  if (B < 1) {
    fprintf(stderr, "corvane - Error: condition B >= 1 failed: B=%d\n", B);
    exit(1);
  }
  if (T < 1) {
    fprintf(stderr, "corvane - Error: condition T >= 1 failed: T=%d\n", T);
    exit(1);
  }
  if (static_cast<int64_t>(B) * T * Vp >= (int64_t{1} << 31)) {
    fprintf(stderr, "corvane - Error: condition B*T*Vp < 2^31 failed: B=%d, T=%d, Vp=%d\n", B, T,
            Vp);
    exit(1);
  }
  printf("corvane - [State]\n");
  printf("Batch Size: %d\n", B);
  printf("Sequence Length: %d\n", T);

  int* x = static_cast<int*>(MALLOC_CHECK(static_cast<size_t>(B * T) * sizeof(int)));
  float* expected_logits =
      static_cast<float*>(MALLOC_CHECK(static_cast<size_t>(B * T * V) * sizeof(float)));
  FREAD_CHECK(x, sizeof(int), static_cast<size_t>(B * T), state_file);
  FSEEK_CHECK(state_file, static_cast<long>(B * T) * static_cast<long>(sizeof(int)), SEEK_CUR);
  FREAD_CHECK(expected_logits, sizeof(float), static_cast<size_t>(B * T * V), state_file);
  FCLOSE_CHECK(state_file);

  int allok = 1;
  gpt2_forward(&model, x, B, T);

  float* logits_cpu =
      static_cast<float*>(MALLOC_CHECK(static_cast<size_t>(B * T * Vp) * sizeof(float)));
  CUDA_CHECK(cudaMemcpy(logits_cpu, model.acts.output,
                        static_cast<size_t>(B * T * Vp) * sizeof(float), cudaMemcpyDeviceToHost));

  printf("corvane - Printing 10 Expected vs Actual Logits: \n");
  int logits_ok = 1;
  double maxerr = 0.0;
  double rmse = 0.0;
  for (int bt = 0; bt < B * T && logits_ok; bt++) {
    for (int v = 0; v < V; v++) {
      const int i = bt * Vp + v;
      const float expected = expected_logits[bt * V + v];
      const float actual = logits_cpu[i];
      if (i < 10) {
        printf("%f, %f\n", static_cast<double>(expected), static_cast<double>(actual));
      }
      if (isnan(actual)) {
        printf("=========================MISMATCH AT INDEX %d,%d: ", bt, v);
        printf("%f %f (logit is nan)=========================\n", static_cast<double>(expected),
               static_cast<double>(actual));
        logits_ok = 0;
        break;
      }
      const float diff = fabsf(actual - expected);
      const double abserr = diff;
      const double relerr = diff / fmaxf(fabsf(expected), 1e-3f);
      const double err = fmin(abserr, relerr);
      maxerr = fmaxf(static_cast<float>(err), static_cast<float>(maxerr));
      rmse += err * err;
      // A NaN error (a NaN reference value) is a failure, not a pass.
      if (err > 0.1 || isnan(err)) {
        printf("=========================MISMATCH AT INDEX %d,%d: ", bt, v);
        printf("%f %f (err=%f)=========================\n", static_cast<double>(expected),
               static_cast<double>(actual), err);
        logits_ok = 0;
        break;
      }
    }
  }
  rmse = sqrt(rmse / static_cast<double>(B * T * V));
  if (rmse > 0.004 || isnan(rmse)) {
    printf("================ RMSE is too high! (max err %f, RMSE %f) ==================\n", maxerr,
           rmse);
    logits_ok = 0;
  }
  if (logits_ok) {
    printf("---------------- Logits OK! (max err %f, RMSE %f) ----------------\n", maxerr, rmse);
  } else {
    printf("================ Logits NOT OK! ================\n");
  }
  allok = allok && logits_ok;
  if (allok) {
    printf("_________________________ All tests passed! _________________________\n");
  } else {
    printf("_________________________ Some tests failed! _________________________\n");
  }

  free(x);
  free(expected_logits);
  free(logits_cpu);
  gpt2_free(&model);
  CUBLAS_CHECK(cublasDestroy_v2(cublas_handle));
  return 0;
}
