// orvxlate: the row table of code-page pairs and the two translations over the generated
// tables. Every table read is checked against the table's size.
#include "guitools/xlate/orvxlate.h"

#include <cstring>
#include <mutex>

#include "guitools/xlate/xlatetables.h"

namespace {

// Translates a byte string by table lookup, one byte or one pair at a time, changing between the
// two modes as it goes. The exported translation calls only choose the direction; translate checks
// the arguments, gets the tables from rowTables and sends its result through an Output, which goes
// on counting when the target is full. The row last used in each direction is cached behind a
// mutex, and each call works on its own copy, so the lock is not held while translating.
enum Kind : uint32_t { MIXED = 1, SINGLE_ONLY = 2, DOUBLE_ONLY = 3 };
constexpr uint8_t SHIFT_OUT = 0x0E, SHIFT_IN = 0x0F;
constexpr size_t ROW = 512;

struct CcsidRow {
  uint32_t direction;  // 1 PC to host, 0 host to PC
  uint32_t source;
  uint32_t target;
  uint16_t singleTable;
  uint16_t doubleTable;
  uint32_t kind;
};
// Three 4-byte fields, two of 2 bytes and a last one of 4 make 20 bytes without padding.
static_assert(sizeof(CcsidRow) == 20);

// The row with source 0 ends the walks over this table, so a new row has to stand before it. A
// double table number of 0 means that the pair has none.
const CcsidRow CCSID_TABLE[] = {
    {1, 1252, 500, 100, 0, SINGLE_ONLY}, {0, 500, 1252, 101, 0, SINGLE_ONLY},
    {1, 1254, 500, 120, 0, SINGLE_ONLY}, {0, 500, 1254, 121, 0, SINGLE_ONLY},
    {1, 936, 935, 106, 108, MIXED},      {0, 935, 936, 107, 109, MIXED},
    {1, 936, 1388, 106, 110, MIXED},     {0, 1388, 936, 107, 111, MIXED},
    {1, 950, 937, 114, 118, MIXED},      {0, 937, 950, 115, 119, MIXED},
    {1, 949, 933, 116, 112, MIXED},      {0, 933, 949, 117, 113, MIXED},
    {1, 1381, 1388, 102, 104, MIXED},    {0, 1388, 1381, 103, 105, MIXED},
    {0, 0, 0, 0, 0, 0},
};

struct Table {
  const unsigned char* bytes = nullptr;
  size_t size = 0;
};

bool loadTable(uint16_t number, Table* table) {
  for (size_t i = 0; i < XLATE_RESOURCE_COUNT; ++i)
    if (XLATE_RESOURCES[i].number == number && XLATE_RESOURCES[i].size) {
      table->bytes = XLATE_RESOURCES[i].bytes;
      table->size = XLATE_RESOURCES[i].size;
      return true;
    }
  return false;
}

// The tables of the row a direction used last.
struct Loaded {
  const CcsidRow* row = nullptr;
  Table single, dbcs;
};
Loaded loaded[2];
std::mutex loadedMutex;

bool rowTables(uint32_t direction, uint32_t source, uint32_t target, Loaded* out) {
  const CcsidRow* row = nullptr;
  for (const CcsidRow* r = CCSID_TABLE; r->source; ++r)
    if (r->direction == direction && r->source == source && r->target == target) {
      row = r;
      break;
    }
  if (!row) return false;
  // The search above reads constant data and needs no lock; from here on another thread may be
  // replacing the cached row.
  std::lock_guard lock(loadedMutex);
  Loaded& cached = loaded[direction];
  if (cached.row != row) {
    // Both tables go into a fresh entry first, so a failed load leaves the cache as it was. The
    // size checks let later code index the single table and row 0 with any byte value.
    Loaded fresh;
    fresh.row = row;
    if (row->singleTable && (!loadTable(row->singleTable, &fresh.single) || fresh.single.size < 256))
      return false;
    if (row->doubleTable && (!loadTable(row->doubleTable, &fresh.dbcs) || fresh.dbcs.size < ROW))
      return false;
    cached = fresh;
  }
  *out = cached;
  return true;
}

// Writes while there is room and counts on, so the count tells what the whole needs.
struct Output {
  uint8_t* target;
  uint32_t capacity;
  uint32_t count = 0;
  void put(uint8_t b) {
    if (target && count < capacity) target[count] = b;
    ++count;
  }
  // A pair whose second byte has no room leaves a 0 for its first and counts as one.
  // Without a target only the count is made, and a pair counts as two.
  void putPair(uint8_t b1, uint8_t b2) {
    // With capacity 3 and two pairs, the first fills places 0 and 1; the second finds only place
    // 2, leaves a 0 there, and the count ends at 3.
    if (!target) {
      count += 2;
    } else if (count + 1 < capacity) {
      target[count] = b1;
      target[count + 1] = b2;
      count += 2;
    } else {
      put(0);
    }
  }
};

bool startsPair(const Table& dbcs, uint8_t b) { return dbcs.bytes[b] != 1; }

void translatePair(const Table& dbcs, uint8_t b1, uint8_t b2, Output* out) {
  // Row 2 and second byte 0x41 give 2 * 512 + 65 * 2 = 1154, the place of the first result byte.
  size_t at = size_t(dbcs.bytes[b1]) * ROW + size_t(b2) * 2;
  // A first byte without a row of its own (or one past the table) has no character.
  if (dbcs.bytes[b1] < 2 || at + 1 >= dbcs.size) {
    out->putPair(0, 0);
    return;
  }
  out->putPair(dbcs.bytes[at], dbcs.bytes[at + 1]);
}

int32_t finish(int32_t code, const Output& out, uint32_t* targetLength) {
  *targetLength = out.count;
  return code;
}

int32_t translate(uint32_t direction, const uint8_t* source, uint32_t sourceLength,
                  uint32_t sourceCcsid, uint8_t* target, uint32_t* targetLength,
                  uint32_t targetCcsid, bool stop) {
  // Tested first, because the failures below write a 0 through this pointer.
  if (!targetLength) return XLATE_NO_BUFFER;
  if (!source) {
    *targetLength = 0;
    return XLATE_NO_BUFFER;
  }
  // The limit also keeps the 32-bit count far from wrapping.
  if (sourceLength > XLATE_MAX_SOURCE) {
    *targetLength = 0;
    return XLATE_SOURCE_TOO_LONG;
  }
  Loaded t;
  if (!rowTables(direction, sourceCcsid, targetCcsid, &t)) {
    *targetLength = 0;
    return XLATE_NO_TABLE;
  }
  // *targetLength is read as the capacity only when there is a target, so a counting call need not
  // set it.
  Output out{target, target ? *targetLength : 0};
  uint32_t kind = t.row->kind;
  const Table& single = t.single;
  const Table& dbcs = t.dbcs;
  bool toHost = direction == 1;
  if (kind == SINGLE_ONLY || !dbcs.bytes) {
    for (uint32_t i = 0; i < sourceLength; ++i) out.put(single.bytes[source[i]]);
    return finish(XLATE_OK, out, targetLength);
  }
  int32_t code = XLATE_OK;
  // A PC source that begins with a pair starts in double mode, so a shift byte is put only where
  // the mode changes inside the source. The length is tested before source[0] is read. Mixed host
  // text starts in single mode.
  bool doubleMode = kind == DOUBLE_ONLY || (toHost && sourceLength && startsPair(dbcs, source[0]));
  for (uint32_t i = 0; i < sourceLength; ++i) {
    uint8_t b = source[i];
    if (kind == DOUBLE_ONLY) {
      if (toHost && !startsPair(dbcs, b)) return finish(XLATE_NOT_ALLOWED, out, targetLength);
    } else if (toHost) {
      bool pair = startsPair(dbcs, b);
      if (pair != doubleMode) {
        // Returning before the shift byte is put makes the count cover just the bytes up to the
        // change.
        if (stop) return finish(XLATE_SHIFT_STOPPED, out, targetLength);
        // A single byte, a pair and a single byte become one byte, 0x0E, two bytes, 0x0F and one
        // byte: 6 bytes from 4.
        out.put(pair ? SHIFT_OUT : SHIFT_IN);
        doubleMode = pair;
      }
      if (!pair) {
        out.put(single.bytes[b]);
        continue;
      }
    } else {
      // Only a shift byte that changes the mode is taken as one; a shift-in in single mode or a
      // shift-out in double mode is translated as data.
      if ((!doubleMode && b == SHIFT_OUT) || (doubleMode && b == SHIFT_IN)) {
        if (stop) return finish(XLATE_SHIFT_STOPPED, out, targetLength);
        doubleMode = b == SHIFT_OUT;
        continue;
      }
      if (!doubleMode) {
        out.put(single.bytes[b]);
        continue;
      }
    }
    // A first byte in the last place has no second one to read.
    if (i + 1 == sourceLength) {
      // A closing shift-in was already taken above, so it does not end up here as half a pair.
      out.put(0);
      code = XLATE_BROKEN_PAIR;
      break;
    }
    // The second byte is consumed whatever its value, so a 0x0F in that place is not a shift.
    translatePair(dbcs, b, source[++i], &out);
  }
  return finish(code, out, targetLength);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t ListSupportedCCSIDs(int32_t* ccsids, int32_t length) {
  int32_t count = 0;
  for (const CcsidRow* r = CCSID_TABLE; r->source; ++r) {
    if (r->direction != 1) continue;
    // A pair is not split: length 5 gives 4 integers, and a length below 2 gives 0. The room
    // limits the count even when there is no array.
    if (length - count < 2) break;
    if (ccsids) {
      ccsids[count] = int32_t(r->source);
      ccsids[count + 1] = int32_t(r->target);
    }
    count += 2;
  }
  return count;
}

__attribute__((visibility("default"))) int32_t TranslateAE(
    const uint8_t* source, uint32_t sourceLength, uint32_t sourceCcsid, uint8_t* target,
    uint32_t* targetLength, uint32_t targetCcsid, int32_t stopOnShift) {
  return translate(1, source, sourceLength, sourceCcsid, target, targetLength, targetCcsid,
                   stopOnShift != 0);
}

__attribute__((visibility("default"))) int32_t TranslateEA(
    const uint8_t* source, uint32_t sourceLength, uint32_t sourceCcsid, uint8_t* target,
    uint32_t* targetLength, uint32_t targetCcsid, int32_t stopOnShift) {
  return translate(0, source, sourceLength, sourceCcsid, target, targetLength, targetCcsid,
                   stopOnShift != 0);
}
}
