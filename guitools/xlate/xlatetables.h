// The raw-data resources of orvxlate: the translation tables by resource number, generated
// at build time (genxlate). A single-byte table is 256 bytes; a double-byte table is rows of
// 512 bytes, row 0 telling for each first byte 1 (stands alone) or the row of its pairs.
#pragma once
#include <cstddef>
#include <cstdint>

struct XlateResource {
  uint16_t number;
  const unsigned char* bytes;
  size_t size;
};

extern const XlateResource XLATE_RESOURCES[];
extern const size_t XLATE_RESOURCE_COUNT;
