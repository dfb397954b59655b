// Tokenizer file reader and decoder. Reads go through the checked helpers, which name this file
// and the line of each call.
#include "utils/tokenizer.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include "utils/utils.h"

// A malformed file ends the load with the failed condition, where it sits and in which function.
#define TOKENIZER_REQUIRE(condition)                                                           \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      fprintf(stderr, "Tokenizer - Error: condition '%s' failed at %s:%d in %s\n", #condition, \
              CORVANE_SOURCE_PATH, __LINE__, __func__);                                        \
      exit(EXIT_FAILURE);                                                                      \
    }                                                                                          \
  } while (0)

void tokenizer_init(Tokenizer* tokenizer, const char* filename) {
  FILE* file = fopen(filename, "rb");
  if (file == nullptr) {
    printf("---\n");
    printf("Tokenizer - WARNING: Failed to open the tokenizer file %s\n", filename);
    printf("---\n");
    tokenizer->init_ok = 0;
    return;
  }
  int header[256];
  FREAD_CHECK(header, sizeof(int), 256, file);
  TOKENIZER_REQUIRE(header[0] == 20240328);
  const int version = header[1];
  tokenizer->vocab_size = static_cast<uint32_t>(header[2]);
  if (version == 1) {
    TOKENIZER_REQUIRE(tokenizer->vocab_size == 50257);
    tokenizer->eot_token = 50256;  // version 1 files carry no end-of-text slot
  } else if (version == 2) {
    tokenizer->eot_token = header[3];
  } else {
    fprintf(stderr, "Tokenizer model file %s has bad version: %d\n", filename, version);
    exit(EXIT_FAILURE);
  }
  tokenizer->token_table = static_cast<char**>(MALLOC_CHECK(tokenizer->vocab_size * sizeof(char*)));
  for (uint32_t i = 0; i < tokenizer->vocab_size; i++) {
    unsigned char length;
    FREAD_CHECK(&length, sizeof(unsigned char), 1, file);
    TOKENIZER_REQUIRE(length > 0);
    char* token_bytes = static_cast<char*>(MALLOC_CHECK(length + 1));
    FREAD_CHECK(token_bytes, sizeof(char), length, file);
    token_bytes[length] = '\0';
    tokenizer->token_table[i] = token_bytes;
  }
  FCLOSE_CHECK(file);
  tokenizer->init_ok = 1;
}

const char* tokenizer_decode(Tokenizer* tokenizer, uint32_t token_id) {
  if (tokenizer->init_ok == 0) return nullptr;
  if (token_id < tokenizer->vocab_size) return tokenizer->token_table[token_id];
  printf("Tokenizer - Invalid token id %u!\n", token_id);
  return nullptr;
}

void tokenizer_free(Tokenizer* tokenizer) {
  if (tokenizer->init_ok == 0) return;
  for (uint32_t i = 0; i < tokenizer->vocab_size; i++) free(tokenizer->token_table[i]);
  free(tokenizer->token_table);
  // Marked not loaded so that a later decode or a second free never touches the freed table.
  tokenizer->token_table = nullptr;
  tokenizer->init_ok = 0;
}

void safe_printf(const char* piece) {
  if (piece == nullptr || piece[0] == '\0') return;
  if (piece[1] == '\0') {
    // A lone byte may be a fragment of a multi-byte character or a control code: skip those.
    const unsigned char byte = static_cast<unsigned char>(piece[0]);
    if (!(isprint(byte) || isspace(byte))) return;
  }
  printf("%s", piece);
}
