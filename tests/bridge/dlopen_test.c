/* Eight threads load the core library at once and call it straight away:
 * every call must get a whole reply, the same one for every thread. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Checks that concurrent first loads of one shared library are harmless to its callers. The main
   thread starts the workers, which meet at a barrier, then load, look up the functions and call
   them, each writing only to its own answer slot. Results are compared after all threads are
   joined, so the slots need no lock. */
enum { kThreads = 8 };

typedef char* (*CallFn)(const char*);
typedef void (*FreeFn)(char*);

static const char* library_path;
static pthread_barrier_t start_line;

/* Replies are copied here so the library's own buffers can be released in the thread. Eight bytes
   are enough for the emergency text, since only its being empty matters. */
struct Answer {
  char reply[512];
  char emergency[8];
  const char* failure;
};

static void* CallWhileLoading(void* arg) {
  struct Answer* answer = arg;
  /* Holds each thread until all eight have arrived, so that the dlopen calls overlap as closely as
     possible. */
  pthread_barrier_wait(&start_line);
  void* handle = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    answer->failure = "dlopen failed";
    return NULL;
  }
  CallFn call = (CallFn)dlsym(handle, "DesktopCall");
  CallFn emergency = (CallFn)dlsym(handle, "DesktopEmergencyRecord");
  FreeFn release = (FreeFn)dlsym(handle, "DesktopFree");
  if (call == NULL || emergency == NULL || release == NULL) {
    answer->failure = "a function is missing";
    return NULL;
  }
  char* reply = call("{\"operation\":\"build_information\"}");
  if (reply == NULL) {
    answer->failure = "DesktopCall answered null";
    return NULL;
  }
  snprintf(answer->reply, sizeof answer->reply, "%s", reply);
  release(reply);
  char* empty = emergency("dlopen test: emergency line");
  if (empty == NULL) {
    answer->failure = "DesktopEmergencyRecord answered null";
    return NULL;
  }
  snprintf(answer->emergency, sizeof answer->emergency, "%s", empty);
  release(empty);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libbrindlex_core.so>\n", argv[0]);
    return 2;
  }
  library_path = argv[1];
  pthread_barrier_init(&start_line, NULL, kThreads);
  pthread_t threads[kThreads];
  struct Answer answers[kThreads];
  /* Zeroing leaves failure null, which the checks below read as success. */
  memset(answers, 0, sizeof answers);
  for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, CallWhileLoading, &answers[i]);
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);

  int failed = 0;
  for (int i = 0; i < kThreads; ++i) {
    const struct Answer* a = &answers[i];
    if (a->failure != NULL) {
      fprintf(stderr, "thread %d: %s\n", i, a->failure);
      /* The prefix is exactly 17 characters long. Comparing with slot 0 then demands equal
         replies, up to the 511 characters a slot can hold. */
      failed = 1;
    } else if (strncmp(a->reply, "{\"result\":{\"tag\":", 17) != 0 || strcmp(a->reply, answers[0].reply) != 0) {
      fprintf(stderr, "thread %d: unexpected reply %s\n", i, a->reply);
      failed = 1;
    } else if (a->emergency[0] != '\0') {
      fprintf(stderr, "thread %d: emergency record answered text\n", i);
      failed = 1;
    }
  }
  if (!failed) printf("%d threads answered %s\n", kThreads, answers[0].reply);
  return failed;
}
