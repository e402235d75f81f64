// What the two-workstation tests share: workstations "01" and "02", each with HUB, LAN and
// the echo server, linked through their LAN programs over 127.0.0.1, and lanping from one.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/workstation.h"

constexpr int LINK_TRIES = 300;
constexpr useconds_t LINK_PAUSE_US = 100000;

struct LinkedWorkstations {
  LinkedPair ports;
  std::unique_ptr<TestWorkstation> first, second;

  // secondPrograms: the programs the second workstation runs beside HUB and LAN.
  explicit LinkedWorkstations(const std::string& firstLanArgs = "",
                              const std::vector<std::string>& secondPrograms = {"orvecho"}) {
    EXPECT_TRUE(linkedPair(&ports));
    first = std::make_unique<TestWorkstation>(
        linkedWorkstationDescription(ports, false, {"orvecho"}, firstLanArgs));
    second = std::make_unique<TestWorkstation>(linkedWorkstationDescription(ports, true, secondPrograms));
  }
  bool start() { return first->start() && second->start(); }
};

// One lanping from workstation ws: its single output line.
inline std::string ping(TestWorkstation& ws, const std::string& destination, size_t bytes,
                 const std::string& server = "ORVECHO") {
  std::string out;
  ws.run({"lanping", server, destination, std::to_string(bytes)}, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Pings until the answer is no longer one of those of a link that is not (or no more) up;
// the last answer. The link comes up, or is seen down, a moment after the programs start.
inline std::string pingPast(TestWorkstation& ws, const std::string& destination,
                     const std::vector<std::string>& passing) {
  std::string answer;
  for (int i = 0; i < LINK_TRIES; ++i) {
    answer = ping(ws, destination, 0);
    bool transient = false;
    for (const std::string& p : passing) transient = transient || answer == p;
    if (!transient) return answer;
    usleep(LINK_PAUSE_US);
  }
  return answer;
}

inline const std::vector<std::string> NOT_YET_UP = {"code L2", "code LE", "code L1"};
