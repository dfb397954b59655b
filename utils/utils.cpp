// Checked file I/O and allocation, and the directory helpers. A failed check prints its
// diagnostic line by line to standard error and leaves through exit(), so that buffered standard
// output still reaches its destination; open files and allocations are left to the process exit.
#include "utils/utils.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

// The file and line parameters are the call site's, filled in by FOPEN_CHECK, so the message
// points at the caller. The returned stream is never null, and the caller must close it.
FILE* fopen_check(const char* path, const char* mode, const char* file, int line) {
  FILE* fp = fopen(path, mode);
  if (fp == nullptr) {
    fprintf(stderr, "Utils - Error: Failed to open file '%s' at %s:%d\n", path, file, line);
    fprintf(stderr, "Error details:\n");
    fprintf(stderr, "  File: %s\n", file);
    fprintf(stderr, "  Line: %d\n", line);
    fprintf(stderr, "  Path: %s\n", path);
    fprintf(stderr, "  Mode: %s\n", mode);
    exit(EXIT_FAILURE);
  }
  return fp;
}

void fread_check(void* ptr, size_t size, size_t nmemb, FILE* stream, const char* file, int line) {
  // fread counts whole elements, not bytes: with 4-byte ints, asking for 256 from a 1000-byte file
  // gives 250 and fails.
  const size_t result = fread(ptr, size, nmemb, stream);
  if (result != nmemb) {
    // The stream flags are consulted only after a short count, so a read that ends exactly at the
    // end of the file passes.
    if (feof(stream)) {
      fprintf(stderr, "Utils - Error: Unexpected end of file at %s:%d\n", file, line);
    } else if (ferror(stream)) {
      fprintf(stderr, "Utils - Error: File read error at %s:%d\n", file, line);
    } else {
      fprintf(stderr, "Utils - Error: Partial read at %s:%d. Expected %zu elements, read %zu\n",
              file, line, nmemb, result);
    }
    fprintf(stderr, "Utils - Error details:\n");
    fprintf(stderr, "  File: %s\n", file);
    fprintf(stderr, "  Line: %d\n", line);
    fprintf(stderr, "  Expected elements: %zu\n", nmemb);
    fprintf(stderr, "  Read elements: %zu\n", result);
    exit(EXIT_FAILURE);
  }
}

void fclose_check(FILE* fp, const char* file, int line) {
  // Closing flushes buffered writes, so a write error such as a full disk may first show up here.
  if (fclose(fp) != 0) {
    fprintf(stderr, "Utils - Error: Failed to close file at %s:%d\n", file, line);
    fprintf(stderr, "Error details:\n");
    fprintf(stderr, "  File: %s\n", file);
    fprintf(stderr, "  Line: %d\n", line);
    exit(EXIT_FAILURE);
  }
}

void fseek_check(FILE* fp, long off, int whence, const char* file, int line) {
  if (fseek(fp, off, whence) != 0) {
    fprintf(stderr, "Utils - Error: Failed to seek in file at %s:%d\n", file, line);
    fprintf(stderr, "Error details:\n");
    fprintf(stderr, "  Offset: %ld\n", off);
    fprintf(stderr, "  Whence: %d\n", whence);
    fprintf(stderr, "  File:   %s\n", file);
    fprintf(stderr, "  Line:   %d\n", line);
    exit(EXIT_FAILURE);
  }
}

// The caller frees the block, whose contents start uninitialized. malloc(0) may return null, which
// ends the process just as exhausted memory does.
void* malloc_check(size_t size, const char* file, int line) {
  void* ptr = malloc(size);
  if (ptr == nullptr) {
    fprintf(stderr, "Utils - Error: Memory allocation failed at %s:%d\n", file, line);
    fprintf(stderr, "Error details:\n");
    fprintf(stderr, "  File: %s\n", file);
    fprintf(stderr, "  Line: %d\n", line);
    fprintf(stderr, "  Size: %zu bytes\n", size);
    exit(EXIT_FAILURE);
  }
  return ptr;
}

// A null path means there is nothing to create. The directory is made with owner-only access.
void create_dir_if_not_exists(const char* dir) {
  if (dir == nullptr) return;
  struct stat st;
  if (stat(dir, &st) == 0) return;  // anything already there is left alone, directory or not
  // Only the last component is made; a missing parent is a failure.
  if (mkdir(dir, 0700) != 0) {
    printf("Utils - ERROR: could not create directory: %s\n", dir);
    exit(EXIT_FAILURE);
  }
  printf("Utils - Created directory: %s\n", dir);
}

// Returns -1 for a null path, a directory that can't be opened, or one with no matching entry,
// which keeps "none found" distinct from step 0.
int find_max_step(const char* output_log_dir) {
  if (output_log_dir == nullptr) return -1;
  DIR* dir = opendir(output_log_dir);
  if (dir == nullptr) return -1;
  int max_step = -1;
  for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    // readdir gives no useful order, so every entry is compared. DONE_00000500 and DONE_00001000
    // parse as 500 and 1000, giving 1000; a name with no digits after the prefix counts as 0.
    if (strncmp(entry->d_name, "DONE_", 5) == 0) {
      const int step = atoi(entry->d_name + 5);
      if (step > max_step) max_step = step;
    }
  }
  closedir(dir);
  return max_step;
}
