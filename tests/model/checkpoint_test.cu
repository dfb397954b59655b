// Loading a checkpoint: header, parameter block, initial record state, and every rejection.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "gpt2.h"
#include "tests/model/model_support.h"

namespace {

// maxT 8, V 10, L 1, NH 2, C 4, Vp 16 in header order: 348 parameters.
const HeaderDims small_dims{8, 10, 1, 2, 4, 16};

struct FileExtras {
  const char* name;
  std::vector<int> tail;  // header slots 8 on
  std::string trailer;    // bytes after the last parameter
};

void PrintTo(const FileExtras& c, std::ostream* os) { *os << c.name; }

class LoadSmallModel : public testing::TestWithParam<FileExtras> {};

// Everything the loader sets, from a file whose every parameter value is distinct.
TEST_P(LoadSmallModel, SetsConfigSizesBlockAndInitialState) {
  const std::vector<float> params = numbered_params(348);
  const std::string path = write_checkpoint("model", small_dims, params, 20240326, 3,
                                            GetParam().tail, GetParam().trailer);
  ASSERT_EQ(read_file(path).size(), 1024u + 348u * 4u + GetParam().trailer.size());

  GPT2 model;
  std::memset(&model, 0xA5, sizeof model);  // a fresh record holds anything
  const int saved = begin_stdout_capture();
  gpt2_build_from_checkpoint(&model, path.c_str());
  EXPECT_EQ(end_stdout_capture(saved), "");

  // Field order maxT, V, Vp, L, NH, C; header order maxT, V, L, NH, C, Vp.
  EXPECT_EQ(model.config.max_seq_len, 8);
  EXPECT_EQ(model.config.vocab_size, 10);
  EXPECT_EQ(model.config.padded_vocab_size, 16);
  EXPECT_EQ(model.config.num_layers, 1);
  EXPECT_EQ(model.config.num_heads, 2);
  EXPECT_EQ(model.config.channels, 4);
  const std::vector<size_t> sizes{64, 32, 4, 4, 48, 12, 16, 4, 4, 4, 64, 16, 64, 4, 4, 4};
  EXPECT_EQ(std::vector<size_t>(model.param_sizes, model.param_sizes + 16), sizes);
  EXPECT_EQ(model.num_parameters, 348u);

  // Bytes 1024 to 2415 of the file, in one block, views in checkpoint order.
  std::vector<float> device(348);
  ASSERT_EQ(
      cudaMemcpy(device.data(), model.params_memory, 348 * sizeof(float), cudaMemcpyDeviceToHost),
      cudaSuccess);
  EXPECT_EQ(0, std::memcmp(device.data(), params.data(), 348 * sizeof(float)));
  EXPECT_EQ(model.params.wte, model.params_memory);
  EXPECT_EQ(model.params.wpe, model.params.wte + 64);
  EXPECT_EQ(model.params.qkvw, model.params_memory + 104);
  EXPECT_EQ(model.params.fcprojw, model.params_memory + 272);
  EXPECT_EQ(model.params.lnfb + 4, model.params_memory + 348);

  EXPECT_EQ(model.acts_memory, nullptr);
  EXPECT_EQ(model.grads_memory, nullptr);
  EXPECT_EQ(model.m_memory, nullptr);
  EXPECT_EQ(model.v_memory, nullptr);
  EXPECT_EQ(model.grads_acts_memory, nullptr);
  EXPECT_EQ(model.inputs, nullptr);
  EXPECT_EQ(model.targets, nullptr);
  EXPECT_EQ(model.cpu_losses, nullptr);
  EXPECT_EQ(model.batch_size, 0);
  EXPECT_EQ(model.seq_len, 0);
  EXPECT_EQ(bits(model.mean_loss), bits(-1.0f));

  // Only the parameter block is released; every other pointer is null.
  gpt2_free(&model);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadSmallModel,
    testing::Values(FileExtras{"plain", {}, ""},
                    FileExtras{"unread_header_slots_and_trailing_bytes", std::vector<int>(248, -7),
                               std::string(100, '\x7f')}),
    [](const testing::TestParamInfo<FileExtras>& info) { return std::string(info.param.name); });

// The smallest accepted model: every dimension 1 or at its bound (Vp = V, head size 1).
TEST(LoadBoundaryModel, SmallestDimensionsAreAccepted) {
  const HeaderDims dims{1, 3, 1, 4, 4, 3};
  const size_t n = parameter_count(dims);
  const std::string path = write_checkpoint("model", dims, numbered_params(n));
  GPT2 model;
  gpt2_build_from_checkpoint(&model, path.c_str());
  EXPECT_EQ(model.num_parameters, n);
  gpt2_free(&model);
}

TEST(RejectCheckpoint, BadMagicIsReportedBeforeBadVersion) {
  const std::string path = write_checkpoint("model", small_dims, numbered_params(348), 20240327, 2);
  GPT2 model;
  const Outcome o =
      run_expecting_exit([&] { gpt2_build_from_checkpoint(&model, path.c_str()); }, 1);
  EXPECT_EQ(o.err, "GPT2 - Bad magic model file\n");
  EXPECT_EQ(o.out, "");
}

TEST(RejectCheckpoint, BadVersion) {
  const std::string path = write_checkpoint("model", small_dims, numbered_params(348), 20240326, 2);
  GPT2 model;
  const Outcome o =
      run_expecting_exit([&] { gpt2_build_from_checkpoint(&model, path.c_str()); }, 1);
  EXPECT_EQ(o.err, "GPT2 - Bad version in model file\n");
  EXPECT_EQ(o.out, "");
}

// The read of the parameters fails at the end of the file: the model's file name in the
// diagnostic, the full count wanted and the whole floats found.
TEST(RejectCheckpoint, OneFloatShortEndsAtTheParameterRead) {
  std::vector<float> params = numbered_params(347);
  const std::string path = write_checkpoint("model", small_dims, params);
  GPT2 model;
  const Outcome o =
      run_expecting_exit([&] { gpt2_build_from_checkpoint(&model, path.c_str()); }, 1);
  const std::regex diagnostic(
      "Utils - Error: Unexpected end of file at gpt2:([0-9]+)\n"
      "Utils - Error details:\n"
      "  File: gpt2\n"
      "  Line: ([0-9]+)\n"
      "  Expected elements: 348\n"
      "  Read elements: 347\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.err, m, diagnostic)) << o.err;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(o.out, "");
}

TEST(RejectCheckpoint, ShortHeaderEndsAtTheHeaderRead) {
  const std::string path = test_path("short.bin");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const int magic[2] = {20240326, 3};
    out.write(reinterpret_cast<const char*>(magic), sizeof magic);
  }
  GPT2 model;
  const Outcome o =
      run_expecting_exit([&] { gpt2_build_from_checkpoint(&model, path.c_str()); }, 1);
  EXPECT_TRUE(std::regex_match(o.err, std::regex("Utils - Error: Unexpected end of file at "
                                                 "gpt2:[0-9]+\n(.|\n)*  Expected elements: 256\n"
                                                 "  Read elements: 2\n")))
      << o.err;
}

struct BadHeader {
  const char* name;
  HeaderDims dims;
  const char* message;
};

void PrintTo(const BadHeader& c, std::ostream* os) { *os << c.name; }

class RejectHeader : public testing::TestWithParam<BadHeader> {};

// The file holds no parameters: a header that got past the checks would end at the
// allocation or the parameter read instead, with another message.
TEST_P(RejectHeader, BeforeAllocatingWithTheFieldNamed) {
  const std::string path = write_checkpoint("model", GetParam().dims, {});
  GPT2 model;
  const Outcome o =
      run_expecting_exit([&] { gpt2_build_from_checkpoint(&model, path.c_str()); }, 1);
  EXPECT_EQ(o.err, GetParam().message);
  EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RejectHeader,
    testing::Values(
        BadHeader{"max_seq_len_zero",
                  {0, 10, 1, 2, 4, 16},
                  "GPT2 - Bad model file: max_seq_len is 0, must be at least 1\n"},
        BadHeader{"vocab_size_negative",
                  {8, -1, 1, 2, 4, 16},
                  "GPT2 - Bad model file: vocab_size is -1, must be at least 1\n"},
        BadHeader{"padded_vocab_size_zero",
                  {8, 10, 1, 2, 4, 0},
                  "GPT2 - Bad model file: padded_vocab_size is 0, must be at least 1\n"},
        BadHeader{"num_layers_zero",
                  {8, 10, 0, 2, 4, 16},
                  "GPT2 - Bad model file: num_layers is 0, must be at least 1\n"},
        BadHeader{"num_layers_negative",
                  {8, 10, -3, 2, 4, 16},
                  "GPT2 - Bad model file: num_layers is -3, must be at least 1\n"},
        BadHeader{"num_heads_zero",
                  {8, 10, 1, 0, 4, 16},
                  "GPT2 - Bad model file: num_heads is 0, must be at least 1\n"},
        BadHeader{"channels_negative",
                  {8, 10, 1, 2, -4, 16},
                  "GPT2 - Bad model file: channels is -4, must be at least 1\n"},
        BadHeader{"padded_vocab_below_vocab",
                  {8, 10, 1, 2, 4, 9},
                  "GPT2 - Bad model file: padded_vocab_size 9 is below vocab_size 10\n"},
        BadHeader{"channels_not_a_multiple_of_heads",
                  {8, 10, 1, 4, 6, 16},
                  "GPT2 - Bad model file: channels 6 is not a multiple of num_heads 4\n"},
        BadHeader{"wte_reaches_2_31",
                  {1, 1 << 20, 1, 1, 1 << 11, 1 << 20},
                  "GPT2 - Bad model file: parameter tensor wte would hold 2147483648 elements, "
                  "2^31 or more\n"},
        BadHeader{"wpe_reaches_2_31",
                  {1 << 29, 10, 1, 2, 4, 16},
                  "GPT2 - Bad model file: parameter tensor wpe would hold 2147483648 elements, "
                  "2^31 or more\n"},
        BadHeader{"qkvw_beyond_2_31",
                  {1, 1, 3, 1, 16384, 1},
                  "GPT2 - Bad model file: parameter tensor qkvw would hold 2415919104 elements, "
                  "2^31 or more\n"},
        BadHeader{"fcw_reaches_2_31",
                  {1, 1, 2, 1, 16384, 1},
                  "GPT2 - Bad model file: parameter tensor fcw would hold 2147483648 elements, "
                  "2^31 or more\n"},
        BadHeader{"int_products_that_wrap_around",
                  {1, 1, 1, 1, 1 << 30, 1},
                  "GPT2 - Bad model file: parameter tensor qkvw would hold 3458764513820540928 "
                  "elements, 2^31 or more\n"},
        // wte, wpe, ln1w and ln1b hold 2^31 - 1 each; qkvw's count is past 2^63, where a
        // signed 64-bit product would wrap to a negative one.
        BadHeader{"qkvw_past_2_63",
                  {1, 1, 1, 1, 2147483647, 1},
                  "GPT2 - Bad model file: parameter tensor qkvw would hold 13835058042397261827 "
                  "elements, 2^31 or more\n"}),
    [](const testing::TestParamInfo<BadHeader>& info) { return std::string(info.param.name); });

}  // namespace
