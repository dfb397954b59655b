// Checked file I/O and allocation: on failure each prints its diagnostic to standard error,
// naming the caller's source file and line, and ends the process with status 1.
#pragma once

#include <stddef.h>
#include <stdio.h>

FILE* fopen_check(const char* path, const char* mode, const char* file, int line);
void fread_check(void* ptr, size_t size, size_t nmemb, FILE* stream, const char* file, int line);
void fclose_check(FILE* fp, const char* file, int line);
void fseek_check(FILE* fp, long off, int whence, const char* file, int line);
void* malloc_check(size_t size, const char* file, int line);

// The build gives every source file its path from the top of the tree, without extension.
#ifndef CORVANE_SOURCE_PATH
#define CORVANE_SOURCE_PATH __FILE__
#endif

#define FOPEN_CHECK(path, mode) fopen_check(path, mode, CORVANE_SOURCE_PATH, __LINE__)
#define FREAD_CHECK(ptr, size, nmemb, stream) \
  fread_check(ptr, size, nmemb, stream, CORVANE_SOURCE_PATH, __LINE__)
#define FCLOSE_CHECK(fp) fclose_check(fp, CORVANE_SOURCE_PATH, __LINE__)
#define FSEEK_CHECK(fp, off, whence) fseek_check(fp, off, whence, CORVANE_SOURCE_PATH, __LINE__)
#define MALLOC_CHECK(size) malloc_check(size, CORVANE_SOURCE_PATH, __LINE__)

// Directory helpers.
void create_dir_if_not_exists(const char* dir);
int find_max_step(const char* output_log_dir);
