// The shared-file requests of acctdesk and txndesk to "RECSRV01": the unit-of-work and slot
// helpers (each reports its own failure), the record parameter naming a view, and the
// reading of a whole view into a table of at most SAMPLE_TABLE_RECORDS records.
#pragma once
#include <cstdint>

#include "samples/skeleton/sample.h"

constexpr const char* SAMPLE_FILE_SERVER = "RECSRV01";
constexpr int SAMPLE_TABLE_RECORDS = 150;
constexpr uint32_t SF_FILE_SET_OPEN = 0x01005950;  // "YP"
constexpr uint32_t SF_NO_FURTHER_RECORD = 0x01004742;  // "GB"
constexpr uint32_t SF_NOT_FOUND = 0x01004745;  // "GE"

// A request to the shared-file server; view (8 characters) at offset 2 and the key operator
// at offset 0 when given.
void sampleFileRequest(SampleRequest* r, char first, char second, const char* view = nullptr,
                       const char* keyOperator = nullptr);
// "BT", "ET", "OO", "CO" and "GF" with the data 'O': the result, the failure reported.
uint16_t sampleBeginUnit();
uint16_t sampleEndUnit();
uint16_t sampleOpenSlot();
uint16_t sampleCloseSlot();
// "GF" reports nothing itself: the caller decides what its failure means.
uint16_t sampleOpenFileSet(CPRB* answered);

// Reads every record of the view into table (SAMPLE_TABLE_RECORDS of length bytes) and their
// count into *count: a keyed view from "GU" "GE" lowestKey on, one in physical order with
// "GN" alone. A view that holds more is read on to its end, so that the next reading starts
// again at its first record; *held is the count the view holds. False when a read failed
// otherwise than at the view's end.
bool sampleReadAllRecords(const char* view, uint16_t length, uint8_t* table, int* count, int* held,
                          const void* lowestKey = nullptr, uint16_t keyLength = 0);

// Shown after a reading of a view that holds more than the table: how many it holds, what
// being "accounts" or "transactions".
void sampleTellHeld(int held, int count, const char* what);

// The start after the dialog's own: sign-on, "GF" (a file set open already is fine), "OO".
// True when the slot is open. A platform failure leaves the dialog open; another "GF"
// failure ends it.
bool sampleFileStart(OrvWindow dialog);

// The text of an edit read up to width characters into a blank-padded field.
void sampleField(char* field, int width, const QString& text);
QString sampleFieldText(const char* field, int width);

// The dialog end of both programs: "CO", and "EJ" unless "CO" found no platform.
void sampleFileSignOff();
