/*
 * Builds the shared file requests on top of the general request block: units of work, the slot,
 * the file set, reading a whole view and converting fields. A dialog calls sampleFileStart first,
 * which signs on, opens the file set and then the slot; reads and changes follow, and
 * sampleFileSignOff undoes the start in reverse. The single-step requests report their own
 * failures, whereas opening the file set and reading a view leave that to the caller. The request
 * blocks are static and reused, so these functions must not run on two threads at once.
 */
#include "samples/skeleton/samplefile.h"

#include <cstring>

#include "guitools/dialogs/dialogs.h"

namespace {
constexpr uint16_t RESULT_NOT_ATTACHED = 0x0402, RESULT_NOT_LOADED = 0x0404;

uint16_t plainRequest(char first, char second) {
  static SampleRequest r;
  sampleFileRequest(&r, first, second);
  uint16_t result = sampleSend(&r);
  if (result != 0) sampleReportFailure(r.block, SampleServer::SHARED_FILE);
  return result;
}
}  // namespace

// Lays out the 26-byte parameter: bytes 0 and 1 the key operator, bytes 2 to 9 the view, the rest
// blank. With "GE" and "ACCNUM  " it begins "GEACCNUM  ". A part passed as null stays blank.
void sampleFileRequest(SampleRequest* r, char first, char second, const char* view, const char* keyOperator) {
  sampleFill(r, first, second, SAMPLE_FILE_SERVER);
  if (view) std::memcpy(r->parameter + 2, view, std::min<size_t>(std::strlen(view), 8));
  if (keyOperator) std::memcpy(r->parameter, keyOperator, 2);
}

uint16_t sampleBeginUnit() { return plainRequest('B', 'T'); }
uint16_t sampleEndUnit() { return plainRequest('E', 'T'); }
uint16_t sampleOpenSlot() { return plainRequest('O', 'O'); }
uint16_t sampleCloseSlot() { return plainRequest('C', 'O'); }

uint16_t sampleOpenFileSet(CPRB* answered) {
  static SampleRequest r;
  static char online = 'O';
  sampleFileRequest(&r, 'G', 'F');
  sampleSetData(&r, &online, 1);
  uint16_t result = sampleSend(&r);
  *answered = r.block;
  return result;
}

// Reads record after record until the server has no more. *count is the number stored in the
// table, *held the number read in all. On a false result the table may be partly filled.
bool sampleReadAllRecords(const char* view, uint16_t length, uint8_t* table, int* count, int* held,
                          const void* lowestKey, uint16_t keyLength) {
  static SampleRequest r;
  static uint8_t beyond[4096];
  static uint8_t key[255];
  *count = 0;
  *held = 0;
  if (!sampleRegistered()) return false;
  // The slot's place in the view is where its last request left it: a keyed view is read
  // from its lowest key on; a view in physical order, whose only other request appends, is
  // at its end after an insert, and its "GB" there brings the next read back to the start.
  bool first = true, restarted = false;
  for (;;) {
    if (first && lowestKey) {
      sampleFileRequest(&r, 'G', 'U', view, "GE");
      // Copied to a writable area, because the request takes a non-const pointer.
      std::memcpy(key, lowestKey, std::min<size_t>(keyLength, sizeof key));
      sampleSetData(&r, key, keyLength);
    } else {
      sampleFileRequest(&r, 'G', 'N', view);
    }
    // With a length of 151 the third record goes to offset 302. Once the table is full, the
    // records land in the spare area and are only counted, so length may not exceed its 4096
    // bytes.
    uint8_t* area = *count < SAMPLE_TABLE_RECORDS ? table + size_t(*count) * length : beyond;
    sampleSetReply(&r, area, length);
    uint16_t result = sampleSend(&r);
    bool wasFirst = first;
    first = false;
    if (result != 0) {
      if (r.block.orvretcode != 0) return false;
      if (wasFirst && lowestKey && r.block.orvservrc == SF_NOT_FOUND) return true;  // an empty view
      if (r.block.orvservrc != SF_NO_FURTHER_RECORD) return false;
      // Without a key, an end on the very first read may only mean that the slot stood at the end,
      // so the read is tried once more. A second end means there are no records.
      if (wasFirst && !lowestKey && !restarted) {
        restarted = true;
        first = false;
        continue;
      }
      return true;
    }
    ++*held;
    if (*count < SAMPLE_TABLE_RECORDS) ++*count;
  }
}

// Pads with blanks and writes no terminator: "Ann" in a field of 25 gives 3 letters and 22 blanks.
// Longer text is cut at the width.
void sampleField(char* field, int width, const QString& text) {
  std::memset(field, ' ', size_t(width));
  QByteArray bytes = text.left(width).toLatin1();
  std::memcpy(field, bytes.constData(), std::min<size_t>(size_t(bytes.size()), size_t(width)));
}

QString sampleFieldText(const char* field, int width) {
  return QString::fromLatin1(field, width).trimmed();
}

void sampleFileSignOff() {
  // The slot is closed while still signed on. After either of these two results the sign-off is
  // not sent, and the registered flag stays as it was.
  uint16_t closed = sampleCloseSlot();
  if (closed != RESULT_NOT_ATTACHED && closed != RESULT_NOT_LOADED) sampleSignOff(true);
}

void sampleTellHeld(int held, int count, const char* what) {
  if (held > count)
    sampleMessage(QString("The shared file holds %1 %2; this application lists the first %3.")
                      .arg(held)
                      .arg(what)
                      .arg(SAMPLE_TABLE_RECORDS));
}

bool sampleFileStart(OrvWindow dialog) {
  // Without the platform the file set is not asked for: the sign-on has said why.
  if (!sampleSignOn(true)) return false;
  CPRB answer;
  if (sampleOpenFileSet(&answer) != 0) {
    // The server's answer that the file set is open already counts as success, and the start goes
    // on to the slot.
    if (answer.orvretcode != 0 || answer.orvservrc != SF_FILE_SET_OPEN) {
      sampleReportFailure(answer, SampleServer::SHARED_FILE);
      // A refusal by the server ends the dialog; after a router failure it stays open.
      if (answer.orvretcode == 0) dlgEnd(dialog, IDCANCEL);
      return false;
    }
  }
  // A failure has been reported by then. The result is false although the program remains signed
  // on.
  return sampleOpenSlot() == 0;
}
