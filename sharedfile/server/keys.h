// How a record's key for one index is built: the plain key at its offset, or a composite
// key of segments that may leave the record out of the index; each part translated by its
// collating choice (a 256-byte table, or double-byte characters of the configured code page).
// Pure functions over the configuration; bytes beyond the record's end read as 0.
#pragma once
#include <cstdint>

#include "sharedfile/server/configuration.h"

// Translates n source bytes into n key bytes by the collating choice (0: unchanged).
void CollateBytes(const SharedFileConfiguration& cfg, uint8_t choice, const uint8_t* source,
                  uint32_t n, uint8_t* out);
// The record's key (index.keyLength bytes); false when the record has no key in the index.
bool BuildRecordKey(const SharedFileConfiguration& cfg, const IndexDefinition& index,
                    const uint8_t* record, uint32_t length, uint8_t* key);
