// Reader and decoder of a tokenizer file: the byte string of every token id and the id of the
// end-of-text token. A library facility; no program calls it.
#pragma once

#include <stdint.h>

struct Tokenizer {
  uint32_t vocab_size;  // token ids run from 0 to vocab_size - 1
  char** token_table;   // vocab_size NUL-terminated strings, each its own heap block
  int init_ok;          // 1 while loaded; 0 when the file did not open or after tokenizer_free
  int eot_token;        // id of the end-of-text token
};

// Loads the file; a file that does not open only warns and leaves init_ok 0. Any other fault in
// the file ends the process with status 1.
void tokenizer_init(Tokenizer* tokenizer, const char* filename);
// The token's string, borrowed from the record, or null (not loaded, or id out of range).
const char* tokenizer_decode(Tokenizer* tokenizer, uint32_t token_id);
// Releases a loaded record and marks it not loaded; on a record that is not loaded, nothing.
void tokenizer_free(Tokenizer* tokenizer);
// Writes a token's bytes to standard output, except a lone byte that is neither printable nor
// white space.
void safe_printf(const char* piece);
