// The objects HUB makes at start-up, made by a test in its own process: the InfoPool of
// workstation "7" marked loaded, the platform mutex and the router queue.
#pragma once
#include <gtest/gtest.h>

#include "portability/queues.h"
#include "portability/semaphores.h"
#include "runtime/attach.h"
#include "supervisor/infopool_create.h"

struct PlatformObjects {
  CreatedPool created;
  HMTX platform = 0;
  uint32_t router = 0;
  // Call under ASSERT_NO_FATAL_FAILURE: a failed step ends the caller's set-up.
  void open() {
    InfoPoolStart start;
    start.workstationId = "7";
    ASSERT_EQ(createInfoPool(start, &created), 0u);
    ASSERT_EQ(DosCreateMutexSem(PLATFORM_MUTEX_NAME, &platform, DC_SEM_SHARED, 0), 0u);
    ASSERT_EQ(DosCreateQueue(&router, QUE_FIFO, ROUTER_QUEUE_NAME), 0u);
    created.pool->loaded = 1;
  }
  void close() {
    DosCloseQueue(router);
    DosCloseMutexSem(platform);
    destroyInfoPool(&created);
  }
};

// The test environment of a program whose tests run as an application attached to these
// objects: opens them and attaches before the first test, closes them after the last. A
// program that needs more in its set-up adds it in afterAttach.
class AttachedApplication : public ::testing::Environment {
 public:
  explicit AttachedApplication(PlatformObjects* objects, void (*afterAttach)() = nullptr)
      : objects_(objects), afterAttach_(afterAttach) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(objects_->open());
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
    if (afterAttach_) afterAttach_();
  }
  void TearDown() override { objects_->close(); }

 private:
  PlatformObjects* objects_;
  void (*afterAttach_)();
};
