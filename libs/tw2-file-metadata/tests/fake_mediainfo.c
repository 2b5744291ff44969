/* A stand-in for the MediaInfo library, loaded by the tests the way the
   program loads the real one: it answers fields set by the test and records
   how it was driven. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Limits each list below. Fields, statuses and positions beyond it are dropped, whereas calls
   beyond it are still counted but no longer recorded. */
#define FAKE_MAX 32

/* One state for the whole library, shared by every handle, so tests must reset it between runs. */
static struct {
  int kind[FAKE_MAX];
  char name[FAKE_MAX][64];
  char value[FAKE_MAX][64];
  int fields;
  size_t status[FAKE_MAX]; /* returned by the n-th continue (last repeats) */
  int statuses;
  uint64_t go_to[FAKE_MAX]; /* returned by the n-th goto-get (last repeats) */
  int go_tos;
  int continues, gets, closes, handles, gotos;
  uint64_t init_size[FAKE_MAX], init_at[FAKE_MAX];
  int inits;
  size_t fed[FAKE_MAX];
  char options[256];
} fake;

/* Only its address matters: it gives New a non-null handle that nobody looks into. */
static int handle_token;

void fake_mediainfo_reset(void) { memset(&fake, 0, sizeof fake); }
void fake_mediainfo_field(int kind, const char* name, const char* value) {
  if (fake.fields == FAKE_MAX) return;
  fake.kind[fake.fields] = kind;
  /* Copies at most 63 of 64 bytes, so the last byte keeps the zero from the reset and ends the
     text even when a long one is cut. */
  strncpy(fake.name[fake.fields], name, 63);
  strncpy(fake.value[fake.fields], value, 63);
  ++fake.fields;
}
void fake_mediainfo_status(size_t s) { if (fake.statuses < FAKE_MAX) fake.status[fake.statuses++] = s; }
void fake_mediainfo_goto(uint64_t at) { if (fake.go_tos < FAKE_MAX) fake.go_to[fake.go_tos++] = at; }
/* counts: continues, gets, closes, inits; positions of the inits; fed sizes */
int fake_mediainfo_count(int which) {
  switch (which) {
    case 0: return fake.continues;
    case 1: return fake.gets;
    case 2: return fake.closes;
    case 3: return fake.inits;
    /* Handles still open, since New adds one and Delete takes one away: 0 means that all were
       given back. */
    default: return fake.handles;
  }
}
/* Not range-checked: i must lie from 0 to FAKE_MAX - 1. A slot that no call has filled reads 0. */
uint64_t fake_mediainfo_init_size(int i) { return fake.init_size[i]; }
uint64_t fake_mediainfo_init_at(int i) { return fake.init_at[i]; }
size_t fake_mediainfo_fed(int i) { return fake.fed[i]; }
const char* fake_mediainfo_options(void) { return fake.options; }

void* MediaInfoA_New(void) { ++fake.handles; return &handle_token; }
void MediaInfoA_Delete(void* h) { (void)h; --fake.handles; }
const char* MediaInfoA_Option(void* h, const char* option, const char* value) {
  (void)h;
  /* Options pile up in call order as "name=value;". The size passed is the room left less one for
     the end mark, so a full buffer cuts the text. */
  strncat(fake.options, option, sizeof fake.options - strlen(fake.options) - 1);
  strncat(fake.options, "=", sizeof fake.options - strlen(fake.options) - 1);
  strncat(fake.options, value, sizeof fake.options - strlen(fake.options) - 1);
  strncat(fake.options, ";", sizeof fake.options - strlen(fake.options) - 1);
  return "";
}
size_t MediaInfoA_Open_Buffer_Init(void* h, uint64_t size, uint64_t at) {
  (void)h;
  if (fake.inits < FAKE_MAX) fake.init_size[fake.inits] = size, fake.init_at[fake.inits] = at;
  ++fake.inits;
  return 1;
}
size_t MediaInfoA_Open_Buffer_Continue(void* h, const unsigned char* data, size_t size) {
  (void)h, (void)data;
  if (fake.continues < FAKE_MAX) fake.fed[fake.continues] = size;
  const int n = fake.continues++;
  if (fake.statuses == 0) return 0;
  /* With two statuses set, calls 1, 2 and 3 return the first, the second and the second again. */
  return fake.status[n < fake.statuses ? n : fake.statuses - 1];
}
uint64_t MediaInfoA_Open_Buffer_Continue_GoTo_Get(void* h) {
  (void)h;
  const int n = fake.gotos++;
  /* All bits set is the library's answer for "no seek wanted". */
  if (fake.go_tos == 0) return (uint64_t)-1;
  return fake.go_to[n < fake.go_tos ? n : fake.go_tos - 1];
}
size_t MediaInfoA_Open_Buffer_Finalize(void* h) { (void)h; return 0; }
const char* MediaInfoA_Get(void* h, int kind, size_t number, const char* name, int info, int search) {
  (void)h;
  ++fake.gets;
  /* Answers only a lookup by name for the text of the first stream of a kind. Other calls get an
     empty text but have already been counted. */
  if (number != 0 || info != 1 || search != 0) return "";
  for (int i = 0; i < fake.fields; ++i)
    if (fake.kind[i] == kind && strcmp(fake.name[i], name) == 0) return fake.value[i];
  return "";
}
#ifndef FAKE_MEDIAINFO_WITHOUT_CLOSE
/* Can be left out of the build, which gives a library that lacks this symbol. */
void MediaInfoA_Close(void* h) { (void)h; ++fake.closes; }
#endif
