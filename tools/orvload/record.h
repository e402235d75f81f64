// The loader's side of the loader record "ORVLOADER_SHARED_MEM": the mapping, its three
// events and the environment block handed to the programs. One record per namespace; only
// the loader creates it, and it lives as long as the loader holds it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "host/objects.h"
#include "runtime/loader.h"

// Mapping size: the fixed fields and room for the environment block.
constexpr uint64_t LOADER_MAPPING_SIZE = 32 * 1024;

struct LoaderSide {
  HostHandle mapping;
  LoaderRecord* record;
  uint64_t size;
  HostHandle postEvent;      // auto-reset: one wake-up per post
  HostHandle takenEvent;     // auto-reset: releases the one caller waiting for its text
  HostHandle decisionEvent;  // auto-reset: releases the one program awaiting its decision
};

// Creates the record and its events and fills the environment block with the NAME=VALUE
// strings given. 0, 183 when a loader already holds a record in this namespace, 8 when the
// block does not fit, or another Win32 error.
uint32_t createLoaderRecord(const std::vector<std::string>& environment, LoaderSide* loader);
void closeLoaderRecord(LoaderSide* loader);
