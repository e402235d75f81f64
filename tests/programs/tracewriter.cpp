// A stand-in trace writer for the tests: makes the pools with the pool code, their mutexes
// and the running mutex, serves the pipe, and stops when told.
//   tracewriter TAG LOGPATH TRACEPATH LOGN LOGL TRACEN TRACEL [hold]
// A path "-" is a pool without a file; TRACEPATH "off" makes no trace pool. The events
// TAG.READY and TAG.STOP (made by the test) say it has started and tell it to stop; with
// "hold" it takes the log pool's mutex once started, sets TAG.HOLDING and keeps it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/errors.h"
#include "host/objects.h"
#include "portability/threads.h"
#include "trace/pipe.h"
#include "trace/pool.h"

namespace {

constexpr int CREATE_TRIES = 3000;  // objects of an ended writer go once its clients let go
constexpr uint32_t RETRY_MS = 10;

HostHandle openEvent(const std::string& tag, const char* suffix) {
  return hostOpenObject((tag + suffix).c_str(), HOST_OBJECT_EVENT);
}

uint32_t openPool(const char* name, const char* identifier, const char* path, const char* n,
                  const char* l, TracePool* pool) {
  TracePoolSetup setup = {name, identifier, std::strcmp(path, "-") == 0 ? "" : path,
                          static_cast<uint32_t>(std::atoi(n)), static_cast<uint32_t>(std::atoi(l)),
                          "WORKGRP1"};
  uint32_t rc = 0;
  for (int i = 0; i < CREATE_TRIES; ++i) {
    rc = tracePoolOpen(setup, pool);
    if (rc != HOST_ERROR_ALREADY_EXISTS) return rc;
    DosSleep(RETRY_MS);
  }
  return rc;
}

HostHandle takeRunningMutex() {
  for (int i = 0; i < CREATE_TRIES; ++i) {
    bool existed = false;
    HostHandle running = hostCreateMutex(TRACE_WRITER_RUNNING_MUTEX, true, &existed);
    if (running == HOST_NO_HANDLE || !existed) return running;
    hostCloseHandle(running);
    DosSleep(RETRY_MS);
  }
  return HOST_NO_HANDLE;
}

void setRunning(HostHandle mutex, TracePool* pool, uint8_t value) {
  if (!pool->view.base) return;
  hostWaitObject(mutex, -1);
  tracePoolHeader(pool->view)->running = value;
  hostReleaseMutex(mutex);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) return 2;
  std::string tag = argv[1];
  bool hold = argc > 8 && std::strcmp(argv[8], "hold") == 0;
  bool tracing = std::strcmp(argv[3], "off") != 0;
  HostHandle logMutex = hostCreateMutex(LOG_POOL_MUTEX, false, nullptr);
  HostHandle traceMutex = hostCreateMutex(TRACE_POOL_MUTEX, false, nullptr);
  if (!logMutex || !traceMutex) return 3;
  TracePool log = {HOST_NO_HANDLE, -1, {}, false}, trace = {HOST_NO_HANDLE, -1, {}, false};
  if (uint32_t rc = openPool(LOG_POOL_MAPPING, LOG_POOL_IDENTIFIER, argv[2], argv[4], argv[5], &log)) {
    std::printf("log pool: %u\n", rc);
    return 4;
  }
  if (tracing) {
    if (uint32_t rc = openPool(TRACE_POOL_MAPPING, TRACE_POOL_IDENTIFIER, argv[3], argv[6], argv[7], &trace)) {
      std::printf("trace pool: %u\n", rc);
      return 5;
    }
  }
  static HostPipeServer pipe{-1, -1};
  std::string logPath = std::strcmp(argv[2], "-") == 0 ? "" : argv[2];
  std::string tracePath = !tracing || std::strcmp(argv[3], "-") == 0 ? "" : argv[3];
  if (hostPipeCreate(TRACE_PIPE_NAME, &pipe) == 0) {
    std::thread([tracePath, logPath] {
      while (tracePipeServeClient(&pipe, tracePath.c_str(), logPath.c_str()) == 0) {
      }
    }).detach();
  }
  setRunning(logMutex, &log, 1);
  setRunning(traceMutex, &trace, 1);
  HostHandle running = takeRunningMutex();
  if (running == HOST_NO_HANDLE) return 6;
  HostHandle ready = openEvent(tag, ".READY"), stop = openEvent(tag, ".STOP");
  if (hold) {
    hostWaitObject(logMutex, -1);
    hostSetEvent(openEvent(tag, ".HOLDING"));
  }
  hostSetEvent(ready);
  hostWaitObject(stop, -1);
  setRunning(logMutex, &log, 0);
  setRunning(traceMutex, &trace, 0);
  hostReleaseMutex(running);
  hostCloseHandle(running);
  tracePoolClose(&trace);
  tracePoolClose(&log);
  return 0;
}
