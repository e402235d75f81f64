// ZVLJAVA: the JNI entry points of com.qex.zavel. A Java client sends a request in this
// process (mode 0: ORVWINNT's RMTREQ) or through a dispatcher of its own (mode 1: the block
// and its areas in the dispatcher's mapping, "RMTREQ" on its pipe); a Java server takes and
// answers requests through one block per process. Failures of the RmtReq methods are
// returned and thrown as com.qex.zavel.ZavelException, which carries the same result.
#include <jni.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/bridge_objects.h"
#include "host/errors.h"
#include "host/pipes.h"
#include "javabridge/bridge_protocol.h"
#include "javabridge/debug_dumps.h"
#include "javabridge/java_fields.h"
#include "javabridge/winnt_entries.h"

// The VM finds native methods by their exported symbol name, so the entry points need C linkage
// and default visibility even when the library is built with hidden symbols.
#define ZVL_EXPORT extern "C" __attribute__((visibility("default"))) JNIEXPORT

namespace {

constexpr const char* CPRB_SIGNATURE = "Lcom/qex/zavel/Cprb;";
// The largest length that the block's 16-bit length fields can hold.
constexpr uint32_t MAX_AREA = 0xFFFF;
// srvInit reads at most 19 bytes into a zeroed buffer of this size, so the text keeps a closing
// NUL.
constexpr uint32_t SERVER_NAMES_TEXT = 20;
constexpr uint32_t P3 = 0x01005033;

// sendRequest also returns the values 107 and 108 of WinntLoadResult through the same jint, so a
// new result here must not reuse them.
enum RmtReqResult : int32_t {
  RR_OK = 0,
  RR_NO_MAPPING = 101,
  RR_FIELD = 102,
  RR_NO_MEMORY = 103,
  RR_NO_PROCESS_ID = 104,
  RR_BAD_MODE = 105,
  RR_NO_PIPE = 106,
  RR_MANAGER_REFUSED = 202,
  RR_REGISTER_NO_ID = 204,
  RR_NO_MANAGER = 205,
  RR_UNREGISTER_NO_ID = 303,
  RR_NOT_CONFIRMED = 304,
};

// The request as Java filled it: the block and the four areas, each one byte longer than
// its length (a length of 0 still has an area).
struct Request {
  // After readSentFields the block's four area pointers point into the vectors below. Copying a
  // Request or resizing a vector would leave the block pointing at the wrong memory.
  CPRB block{};
  std::vector<uint8_t> qparm, qdata, rparm, rdata;
  // Lets the callers tell an allocation failure from a field failure, since readSentFields returns
  // false for both.
  bool noMemory = false;
};

uint16_t functionFromText(const uint8_t text[2]) { return ORV_FUNCTION_CODE(text[0], text[1]); }

bool lengthField(JavaFields& f, const char* name, uint16_t* to) {
  int32_t value = 0;
  if (!getInt(f, name, &value)) return false;
  // The range is checked on the 32-bit Java value before it is narrowed; otherwise 65536 would
  // become a length of 0 and -1 would become 65535.
  if (value < 0 || value > static_cast<int32_t>(MAX_AREA)) {
    noteText(f, std::string(name) + " is not a length of 0 to 65535\n");
    return false;
  }
  *to = static_cast<uint16_t>(value);
  return true;
}

// Reads the fields "sent" of f's object into r; false (everything noted) when one failed.
bool readSentFields(JavaFields& f, Request* r, const char* timeoutText) {
  CPRB& b = r->block;
  // Fields that cannot be read from Java stay 0, and so do the return codes and reply lengths
  // until an answer fills them.
  std::memset(&b, 0, sizeof b);
  bool ok = lengthField(f, "orvqparml", &b.orvqparml);
  // The read stands to the left of && so that it runs even after an earlier failure; this way one
  // exception can name several bad fields.
  ok = lengthField(f, "orvqdatal", &b.orvqdatal) && ok;
  ok = lengthField(f, "orvrparml", &b.orvrparml) && ok;
  ok = lengthField(f, "orvrdatal", &b.orvrdatal) && ok;
  int32_t timeout = 0;
  // getInt adds its usual text when it fails. Going back to this copy and adding timeoutText swaps
  // in the caller's wording while keeping the earlier notes.
  std::string before = f.noted;
  if (getInt(f, "orvtimeout", &timeout)) {
    b.orvtimeout = static_cast<int16_t>(timeout);
  } else {
    f.noted = before + timeoutText;
    ok = false;
  }
  // No C++ exception may cross into the VM: an allocation that fails is result 103.
  try {
    // A length that failed its check is still 0 here, so each vector gets between 1 and 65536
    // bytes and its data pointer is never null.
    r->qparm.assign(b.orvqparml + 1u, 0);
    r->qdata.assign(b.orvqdatal + 1u, 0);
    r->rparm.assign(b.orvrparml + 1u, 0);
    r->rdata.assign(b.orvrdatal + 1u, 0);
  } catch (const std::bad_alloc&) {
    // The block's area pointers are still null at this return, so the callers must stop before
    // sending or dumping the request.
    r->noMemory = true;
    noteText(f, "Not enough memory for the request areas\n");
    return false;
  }
  uint32_t got = 0;
  // At most the declared length is copied, so a longer Java array is cut. A shorter one leaves
  // zeros behind its bytes: with a length of 10 and an array of 4, the last 6 bytes are 0.
  ok = getBytes(f, "orvqparm", r->qparm.data(), b.orvqparml, &got, "Could not copy request parms array") && ok;
  ok = getBytes(f, "orvqdata", r->qdata.data(), b.orvqdatal, &got) && ok;
  char server[8];
  // A name shorter than 8 bytes ends up padded with blanks: "ABC" is sent as "ABC" and five
  // blanks.
  std::memset(server, ' ', sizeof server);
  ok = getBytes(f, "orvserver", server, sizeof server, &got, "Could not copy server name array") && ok;
  std::memcpy(b.orvserver, server, sizeof server);
  int32_t nameLength = 0;
  if (getInt(f, "orvservnamlen", &nameLength)) b.orvservnamlen = static_cast<uint16_t>(nameLength);
  else ok = false;
  uint8_t function[2] = {0, 0};
  ok = getBytes(f, "orvfunct", function, 2, &got, "Could not copy function id array") && ok;
  b.orvfunct = functionFromText(function);
  // The pointers are taken last, when the vectors have their final size and will not move their
  // storage again.
  b.orvqparm = r->qparm.data();
  b.orvqdata = r->qdata.data();
  b.orvrparm = r->rparm.data();
  b.orvrdata = r->rdata.data();
  return ok;
}

// Writes a name of width bytes into the field's own array, as far as it reaches; a field
// holding no array gets one of width bytes.
void setBytesInto(JavaFields& f, const char* name, const char* from, uint32_t width, const char* failText) {
  jobject array = nullptr;
  if (!getObject(f, name, "[B", &array)) return;
  if (!array) {
    setBytes(f, name, from, width, failText);
    return;
  }
  auto bytes = static_cast<jbyteArray>(array);
  // Writing in place means that Java code holding this array sees the new name. A 3-byte array
  // receives the first 3 of 8 bytes, and a 10-byte array keeps its last 2.
  jsize have = f.env->GetArrayLength(bytes);
  jsize n = have < static_cast<jsize>(width) ? have : static_cast<jsize>(width);
  if (n > 0) f.env->SetByteArrayRegion(bytes, 0, n, reinterpret_cast<const jbyte*>(from));
  if (f.env->ExceptionCheck()) {
    f.env->ExceptionClear();
    noteText(f, std::string(failText) + "\n");
  }
  f.env->DeleteLocalRef(array);
}

uint16_t twoBytes(const char text[2]) {
  uint16_t v;
  // memcpy avoids an unaligned read. The number is in the machine's byte order: on a little-endian
  // machine the bytes 01 00 give 1.
  std::memcpy(&v, text, 2);
  return v;
}

// The fields "returned" of a sent request.
void writeReturnedFields(JavaFields& f, const CPRB& b) {
  // Only what fits the area is copied, but the length field below gets the block's own value. With
  // a reply length of 500 and an area of 100, Java receives a 100-byte array and the number 500.
  uint16_t parmLength = b.orvrepldplen < b.orvrparml ? b.orvrepldplen : b.orvrparml;
  uint16_t dataLength = b.orvreplddlen < b.orvrdatal ? b.orvreplddlen : b.orvrdatal;
  setLong(f, "orvretcode", static_cast<int64_t>(b.orvretcode));
  setLong(f, "orvservrc", static_cast<int64_t>(b.orvservrc));
  setBytes(f, "orvrparm", b.orvrparm, parmLength, "Could not copy reply parms array");
  setInt(f, "orvrepldplen", b.orvrepldplen);
  setBytes(f, "orvrdata", b.orvrdata, dataLength, "Could not copy reply data array");
  setInt(f, "orvreplddlen", b.orvreplddlen);
  // Java bytes are signed, so a value of 0xFF arrives as -1 and the Java side has to mask it.
  setByte(f, "orvverb_type", static_cast<int8_t>(b.orvverb_type));
  setByte(f, "orv_flags", static_cast<int8_t>(b.orv_flags));
  setByte(f, "orvfields_meaningful", static_cast<int8_t>(b.orvfields_meaningful));
  setBytes(f, "orvpc_id", b.orvpc_id, 2, "Could not copy pc_id array");
  setBytes(f, "orvdest_pc_id", b.orvdest_pc_id, 2, "Could not copy orvdest_pc_id array");
  setBytes(f, "orvfirst_pc_origin", b.orvfirst_pc_origin, 2, "Could not copy orvfirst_pc_origin array");
  setInt(f, "orv_event_id", twoBytes(b.orv_event_id));
  setInt(f, "orvpid_origin", b.orvpid_origin);
  setInt(f, "orvpid_dest", b.orvpid_dest);
  setBytesInto(f, "orvresource_origin", b.orvresource_origin, 8, "Could not copy orvresource_origin array");
  setBytesInto(f, "orvfirst_res_origin", b.orvfirst_res_origin, 8, "Could not copy orvfirst_res_origin array");
}

void dumpsBefore(const Request& r) {
  // The dumps use the block's lengths instead of the vector sizes, which leaves out the extra byte
  // at the end of each area.
  dumpBytes("qdata.out", r.qdata.data(), r.block.orvqdatal);
  dumpBytes("qparm.out", r.qparm.data(), r.block.orvqparml);
  dumpBlock("cprb.out", r.block);
}

void dumpsAfter(const Request& r) {
  const CPRB& b = r.block;
  dumpBlock("cprbret.out", b);
  // The reply length is capped by the area as in writeReturnedFields; without the cap a larger
  // length would read past the vector.
  dumpBytes("rdata.out", r.rdata.data(), b.orvreplddlen < b.orvrdatal ? b.orvreplddlen : b.orvrdatal);
  dumpBytes("rparm.out", r.rparm.data(), b.orvrepldplen < b.orvrparml ? b.orvrepldplen : b.orvrparml);
}

// ---- Mode 1: the dispatcher's mapping and pipe ----

// The mapping of the dispatcher last used, kept while it is the same object.
std::mutex dispatcherMutex;
// 0 means that nothing is mapped. The functions that use this pair expect their caller to hold
// dispatcherMutex.
uint32_t mappedId = 0;
HostSharedObject mapped = HOST_NO_SHARED_OBJECT;

void forgetMapping() {
  hostSharedObjectClose(&mapped, nullptr);
  mappedId = 0;
}

bool openMapping(uint32_t id) {
  // The kept mapping is used again only for the same id and while its current size equals the
  // recorded one; otherwise it is closed and opened afresh by name.
  if (mappedId == id && mapped.base && hostSharedObjectSize(mapped) == mapped.size) return true;
  forgetMapping();
  // After a failed open mappedId is still 0, so the next request tries again.
  if (hostSharedObjectOpen(dispatcherMappingName(id).c_str(), &mapped) != 0) return false;
  mappedId = id;
  return true;
}

// One command on a dispatcher's pipe and its answer; false when the pipe cannot be reached.
bool dispatcherCommand(uint32_t id, const char* command, char* answer, uint32_t size, uint32_t* length) {
  int fd = -1;
  if (hostPipeOpen(dispatcherPipeName(id).c_str(), DISPATCHER_OPEN_WAIT_MS, &fd) != 0) return false;
  // The added 1 sends the closing NUL, which isCommand requires on the receiving side.
  bool ok = hostPipeWrite(fd, command, static_cast<uint32_t>(std::strlen(command) + 1)) == 0;
  *length = 0;
  if (ok) {
    uint32_t rc = hostPipeRead(fd, answer, size, length, DISPATCHER_ANSWER_WAIT_MS);
    // An answer longer than the buffer keeps the part that was read, since isAnswer only compares
    // the beginning. After other failures the length is 0, which matches no answer. The function's
    // true therefore only says that the command was written, and callers must still check the
    // answer.
    if (rc != 0 && rc != HOST_ERROR_MORE_DATA) *length = 0;
  }
  hostPipeCloseClient(fd);
  return ok;
}

int32_t sendThroughDispatcher(uint32_t id, Request* r) {
  // The lock is held for the whole exchange, because request and reply use the same mapping: a
  // second request in between would overwrite the block and areas of the first. Sends from this
  // process through a dispatcher therefore run one after the other.
  std::lock_guard<std::mutex> lock(dispatcherMutex);
  if (!openMapping(id)) return RR_NO_MAPPING;
  CprbImage image{};
  cprb_detail::copyPlainFields(image, r->block);
  MappingAreas areas;
  uint64_t size = hostSharedObjectSize(mapped);
  // The offsets follow from the lengths being sent. With a 104-byte block and lengths of 10, 20,
  // 30 and 40, the areas start at 104, 114, 134 and 164 and end at 204. They stay in this local
  // struct and are not worked out again from the shared block.
  if (!mappingAreas(image, size, &areas)) return RR_NO_MAPPING;
  auto* base = static_cast<uint8_t*>(mapped.base);
  // The block and both request areas have to be in place before the command goes out. The reply
  // areas are not cleared, so only the bytes covered by the returned lengths count.
  std::memcpy(base, &image, sizeof image);
  std::memcpy(base + areas.requestParm, r->qparm.data(), image.orvqparml);
  std::memcpy(base + areas.requestData, r->qdata.data(), image.orvqdatal);
  char answer[16];
  uint32_t length = 0;
  if (!dispatcherCommand(id, CMD_RMTREQ, answer, sizeof answer, &length)) return RR_NO_PIPE;
  // Not carried: the fields go back as they were sent.
  if (isAnswer(answer, length, ANS_RMTREQ_FAIL)) return RR_NO_MAPPING;
  // A read that failed or some other answer, REQUESTTIMEOUT included, ends here as RR_NO_PIPE.
  if (!isAnswer(answer, length, ANS_RMTREQ_SUCC)) return RR_NO_PIPE;
  // The dispatcher wrote the block; its lengths are checked afresh before any copy back.
  if (hostSharedObjectSize(mapped) < size) return RR_NO_MAPPING;
  // The block is copied out once, and the checks and copies below use that copy. Reading the
  // mapping again could give a length different from the one that was checked.
  CprbImage back;
  std::memcpy(&back, base, sizeof back);
  CPRB& b = r->block;
  // These pointers and lengths are put back after the copy, so whatever the returned block holds
  // in their place is ignored.
  void* qparm = b.orvqparm;
  void* qdata = b.orvqdata;
  void* rparm = b.orvrparm;
  void* rdata = b.orvrdata;
  uint16_t qparml = b.orvqparml, qdatal = b.orvqdatal, rparml = b.orvrparml, rdatal = b.orvrdatal;
  cprb_detail::copyPlainFields(b, back);
  // The areas are this call's own; the dispatcher cannot widen them.
  b.orvqparml = qparml;
  b.orvqdatal = qdatal;
  b.orvrparml = rparml;
  b.orvrdatal = rdatal;
  b.orvqparm = qparm;
  b.orvqdata = qdata;
  b.orvrparm = rparm;
  b.orvrdata = rdata;
  // Lowering the lengths keeps the two copies below inside both the mapped area and the vector: a
  // returned 200 for an area of 100 becomes 100. Java then sees the lowered number too.
  if (b.orvrepldplen > rparml) b.orvrepldplen = rparml;
  if (b.orvreplddlen > rdatal) b.orvreplddlen = rdatal;
  std::memcpy(r->rparm.data(), base + areas.replyParm, b.orvrepldplen);
  std::memcpy(r->rdata.data(), base + areas.replyData, b.orvreplddlen);
  return RR_OK;
}

// ---- The Java server's block ----

std::mutex serverMutex;
// srvInit allocates the block and it is kept from then on. getReq fills it and rmtReply answers
// from the same block, so each request must be answered before the next getReq clears it.
CPRB* serverBlock = nullptr;

// The 16-bit result is read as signed: 0xFFFF becomes -1 and 0x8001 becomes -32767.
jlong signExtended(uint16_t result) { return static_cast<jlong>(static_cast<int16_t>(result)); }

}  // namespace

ZVL_EXPORT jint JNICALL Java_com_qex_zavel_RmtReq_registerRequest(JNIEnv* env, jobject self) {
  JavaFields f = javaFields(env, self, "RmtReq");
  // The field is looked up before the manager is contacted, so an object that could not store the
  // id never registers. The id is also needed for the write at the end.
  jfieldID processId = env->GetFieldID(f.type, "processID", "I");
  if (!processId) {
    env->ExceptionClear();
    throwBridgeException(env, "processID field not found in RmtReq class\n", RR_REGISTER_NO_ID);
    return RR_REGISTER_NO_ID;
  }
  int fd = -1;
  if (hostPipeOpen(managerPipeName(bridgeWorkstationId(nullptr)).c_str(), MANAGER_OPEN_WAIT_MS, &fd) != 0)
    return RR_NO_MANAGER;
  // This is the result unless each step below succeeds: the write, the read, the confirmation and
  // a usable number.
  int32_t result = RR_MANAGER_REFUSED;
  char answer[257] = {};
  uint32_t length = 0;
  if (hostPipeWrite(fd, CMD_REGISTER, sizeof CMD_REGISTER) == 0 &&
      hostPipeRead(fd, answer, 256, &length, MANAGER_TIMEOUT_MS) == 0 &&
      isCommand(answer, length, ANS_REGISTER_SUCCEED)) {
    // The id follows the confirmation and its NUL, 16 bytes in all, so an answer of 20 bytes
    // leaves 4 for the id. The subtraction cannot go below 0, because isCommand already required
    // those 16 bytes.
    std::string id(answer + sizeof ANS_REGISTER_SUCCEED, length - sizeof ANS_REGISTER_SUCCEED);
    // The manager may send the id as a second message; that is read only when the first one ended
    // after the confirmation.
    if (id.empty() && hostPipeRead(fd, answer, 256, &length, MANAGER_TIMEOUT_MS) == 0)
      id.assign(answer, length);
    char* end = nullptr;
    long value = id.empty() ? 0 : std::strtol(id.c_str(), &end, 10);
    // The text must be one whole number from 1 to 65535: "1234" is accepted, with or without a NUL
    // behind it, while "12x", "0" and "70000" are refused. An empty text leaves end null and fails
    // too.
    if (value > 0 && value <= 0xFFFF && end && *end == 0) {
      env->SetIntField(self, processId, static_cast<jint>(value));
      result = RR_OK;
    }
  }
  hostPipeCloseClient(fd);
  return result;
}

ZVL_EXPORT jint JNICALL Java_com_qex_zavel_RmtReq_unregisterRequest(JNIEnv* env, jobject self) {
  JavaFields f = javaFields(env, self, "RmtReq");
  int32_t id = 0;
  if (!getInt(f, "processID", &id)) {
    throwNoted(f, RR_UNREGISTER_NO_ID);
    return RR_UNREGISTER_NO_ID;
  }
  char answer[1024];
  uint32_t length = 0;
  // No command is sent for an id of 0 or less, and the method then ends with RR_NOT_CONFIRMED.
  bool reached = id > 0 && dispatcherCommand(static_cast<uint32_t>(id), CMD_DIE, answer, sizeof answer, &length);
  {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    // The mapping is dropped even when DIE was not confirmed, so a later request to the same id
    // opens it by name again. The lock is taken only after the exchange, so waiting for the answer
    // does not hold up other sends.
    if (mappedId == static_cast<uint32_t>(id)) forgetMapping();
  }
  return reached && isAnswer(answer, length, ANS_DIE_SUCCEED) ? RR_OK : RR_NOT_CONFIRMED;
}

ZVL_EXPORT jint JNICALL Java_com_qex_zavel_RmtReq_sendRequest(JNIEnv* env, jobject self) {
  JavaFields outer = javaFields(env, self, "RmtReq");
  int32_t mode = 0, processId = 0;
  bool debug = false;
  jobject cprb = nullptr;
  bool ok = getInt(outer, "mode", &mode);
  ok = getBoolean(outer, "debug", &debug) && ok;
  ok = getObject(outer, "cprb", CPRB_SIGNATURE, &cprb) && ok;
  // The null test waits until the reads have succeeded; a failed read also leaves cprb null and
  // has its own text.
  if (ok && !cprb) {
    noteText(outer, "cprb field of RmtReq class holds no Cprb\n");
    ok = false;
  }
  if (!ok) {
    throwNoted(outer, RR_FIELD);
    return RR_FIELD;
  }
  if (mode != 0 && mode != 1) {
    env->DeleteLocalRef(cprb);
    throwBridgeException(env, "Specified mode is invalid\n", RR_BAD_MODE);
    return RR_BAD_MODE;
  }
  if (mode == 1) {
    // processID is read only in mode 1, so a mode 0 request works without a dispatcher having been
    // registered.
    if (!getInt(outer, "processID", &processId)) {
      env->DeleteLocalRef(cprb);
      throwNoted(outer, RR_FIELD);
      return RR_FIELD;
    }
    // A Java int field starts at 0, so this is an object that has not been given a dispatcher's
    // id.
    if (processId == 0) {
      env->DeleteLocalRef(cprb);
      return RR_NO_PROCESS_ID;
    }
  }
  JavaFields f = javaFields(env, cprb, "Cprb");
  Request r;
  if (!readSentFields(f, &r, "timeout field not found in Cprb class\n")) {
    env->DeleteLocalRef(cprb);
    int32_t failed = r.noMemory ? RR_NO_MEMORY : RR_FIELD;
    throwNoted(f, failed);
    return failed;
  }
  // The request is dumped before sending because the answer is written into the same block.
  if (debug) dumpsBefore(r);
  int32_t result = RR_OK;
  if (mode == 0) {
    const WinntEntries* winnt = nullptr;
    WinntLoadResult loaded = winntEntries(&winnt);
    if (loaded != WINNT_LOADED) {
      env->DeleteLocalRef(cprb);
      return static_cast<int32_t>(loaded);
    }
    // The return value is not used in this mode: the outcome reaches Java through orvretcode and
    // orvservrc, and the method itself returns RR_OK.
    winnt->rmtreq(&r.block, nullptr);
  } else {
    result = sendThroughDispatcher(static_cast<uint32_t>(processId), &r);
  }
  if (debug) dumpsAfter(r);
  // This also runs after a failed dispatcher exchange. The block is then unchanged, so the reply
  // lengths are 0 and Java gets empty reply arrays.
  writeReturnedFields(f, r.block);
  env->DeleteLocalRef(cprb);
  // A field that could not be written back takes precedence over the result of the send, even if
  // the request was carried out.
  if (!f.noted.empty()) {
    throwNoted(f, RR_FIELD);
    return RR_FIELD;
  }
  return result;
}

ZVL_EXPORT jlong JNICALL Java_com_qex_zavel_Zavel_sendRequest(JNIEnv* env, jobject self) {
  JavaFields f = javaFields(env, self, "ZAVEL");
  bool debug = false;
  getBoolean(f, "debug", &debug);
  Request r;
  // Unlike RmtReq's method, this one sends even when fields could not be read: they go out as
  // zeros or blanks, and their texts are thrown after the call. Only a lack of memory stops it.
  readSentFields(f, &r, "timeout field not found in ZAVEL class\n");
  if (r.noMemory) return throwNoted(f, RR_NO_MEMORY) ? RR_NO_MEMORY : -1;
  const WinntEntries* winnt = nullptr;
  WinntLoadResult loaded = winntEntries(&winnt);
  if (loaded != WINNT_LOADED) {
    noteText(f, loaded == WINNT_NOT_LOADED ? "ORVWINNT could not be loaded\n" : "RMTREQ not found in ORVWINNT\n");
    return throwNoted(f, static_cast<int32_t>(loaded)) ? static_cast<jlong>(loaded) : -1;
  }
  if (debug) dumpsBefore(r);
  uint16_t result = winnt->rmtreq(&r.block, nullptr);
  if (debug) dumpsAfter(r);
  writeReturnedFields(f, r.block);
  // The exception carries the call's result, so Java can still learn it when a field failed; -1 is
  // left for the case where nothing could be thrown.
  if (!throwNoted(f, static_cast<int16_t>(result))) return -1;
  return signExtended(result);
}

ZVL_EXPORT jlong JNICALL Java_com_qex_zavel_ZavelServer_srvInit(JNIEnv* env, jobject self) {
  JavaFields f = javaFields(env, self, "ZAVEL");
  const WinntEntries* winnt = nullptr;
  WinntLoadResult loaded = winntEntries(&winnt);
  if (loaded != WINNT_LOADED) {
    noteText(f, loaded == WINNT_NOT_LOADED ? "ORVWINNT could not be loaded\n" : "SRVINIT not found in ORVWINNT\n");
    return throwNoted(f, static_cast<int32_t>(loaded)) ? static_cast<jlong>(loaded) : -1;
  }
  int32_t initError = -1;
  getInt(f, "initerror", &initError);
  char names[SERVER_NAMES_TEXT] = {};
  uint32_t got = 0;
  std::string before = f.noted;
  if (!getBytes(f, "orvserver", names, SERVER_NAMES_TEXT - 1, &got))
    f.noted = before + "orvserver field not found in ZAVEL class at srvInit time\n";
  // Without its fields SRVINIT is not called: getReq and rmtReply then find no server.
  if (!f.noted.empty()) {
    throwNoted(f, -1);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    // A repeated srvInit keeps the existing block, and the lock stops two first calls from each
    // allocating one. The nothrow form gives null instead of an exception that would cross into
    // the VM.
    if (!serverBlock) serverBlock = new (std::nothrow) CPRB{};
  }
  if (!serverBlock) {
    throwBridgeException(env, "cannot allocate memory for CPRB in srvInit\n", -1);
    return -1;
  }
  // The names text ends at its first blank: a padded 8-byte name is one name.
  for (char& c : names)
    if (c == ' ') c = 0;
  ServerNames record{10, names};
  return signExtended(winnt->srvinit(0, static_cast<uint16_t>(initError), 0, &record));
}

ZVL_EXPORT jlong JNICALL Java_com_qex_zavel_ZavelServer_getReq(JNIEnv* env, jobject self) {
  JavaFields f = javaFields(env, self, "Zavel", " (getReq)");
  const WinntEntries* winnt = nullptr;
  if (winntEntries(&winnt) != WINNT_LOADED || !serverBlock) {
    throwBridgeException(env, "getReq before a successful srvInit\n", -1);
    return -1;
  }
  bool debug = false;
  getBoolean(f, "debug", &debug);
  CPRB& b = *serverBlock;
  // Clearing the block removes the lengths and area pointers of the previous request, so an
  // unsuccessful call cannot leave them to be taken for new ones.
  std::memset(&b, 0, sizeof b);
  uint16_t result = winnt->getreq(&b, nullptr);
  if (debug) dumpBlock("cprbget.out", b);
  // A failed GETREQ delivers no request: the fields keep their values and the failure is
  // the result.
  if (result != 0) {
    throwNoted(f, static_cast<int16_t>(result));
    return signExtended(result);
  }
  setInt(f, "orvqparml", b.orvqparml);
  setInt(f, "orvqdatal", b.orvqdatal);
  // With a length of 0 the byte[] field keeps its earlier array; Java has to go by the length
  // field, which was just set to 0.
  if (b.orvqparml) setBytes(f, "orvqparm", b.orvqparm, b.orvqparml, "Could not copy request parms array");
  if (b.orvqdatal) setBytes(f, "orvqdata", b.orvqdata, b.orvqdatal);
  setInt(f, "orvrparml", b.orvrparml);
  setInt(f, "orvrdatal", b.orvrdatal);
  setInt(f, "orv_event_id", twoBytes(b.orv_event_id));
  setInt(f, "orvservnamlen", b.orvservnamlen);
  setInt(f, "orvpid_origin", b.orvpid_origin);
  setInt(f, "orvpid_dest", b.orvpid_dest);
  setByte(f, "orvverb_type", static_cast<int8_t>(b.orvverb_type));
  setByte(f, "orv_flags", static_cast<int8_t>(b.orv_flags));
  setByte(f, "orvfields_meaningful", static_cast<int8_t>(b.orvfields_meaningful));
  setBytes(f, "orvpc_id", b.orvpc_id, 2, "Could not copy pc_id array");
  setBytes(f, "orvdest_pc_id", b.orvdest_pc_id, 2, "Could not copy orvdest_pc_id array");
  setBytes(f, "orvfirst_pc_origin", b.orvfirst_pc_origin, 2, "Could not copy orvfirst_pc_origin array");
  // The code is split by shifting, high byte first, whatever the machine's byte order: 0x5432
  // gives 0x54 and then 0x32.
  const uint8_t function[2] = {static_cast<uint8_t>(b.orvfunct >> 8), static_cast<uint8_t>(b.orvfunct)};
  setBytes(f, "orvfunct", function, 2, "Could not copy function id array");
  setBytes(f, "orvresource_origin", b.orvresource_origin, 8, "Could not copy orvresource_origin array");
  setBytes(f, "orvfirst_res_origin", b.orvfirst_res_origin, 8, "Could not copy orvfirst_res_origin array");
  setBytes(f, "orvserver", b.orvserver, 8, "Could not copy server name array");
  // The request is delivered: what was missed is thrown with its result, 0.
  return throwNoted(f, 0) ? 0 : -1;
}

ZVL_EXPORT jlong JNICALL Java_com_qex_zavel_ZavelServer_rmtReply(JNIEnv* env, jobject self) {
  JavaFields f = javaFields(env, self, "Zavel", " (rmtRply)");
  const WinntEntries* winnt = nullptr;
  if (winntEntries(&winnt) != WINNT_LOADED || !serverBlock) {
    throwBridgeException(env, "rmtReply before a successful srvInit\n", -1);
    return -1;
  }
  // The reply areas and their lengths are the ones getReq received with the request; Java supplies
  // only the contents, the reply lengths and the return code.
  CPRB& b = *serverBlock;
  int64_t serverCode = 0;
  std::string before = f.noted;
  if (getLong(f, "orvservrc", &serverCode)) b.orvservrc = static_cast<uint32_t>(serverCode);
  else f.noted = before + "orvservrc field not found in ZavelServer class (rmtRply)\n";
  int32_t parmLength = 0, dataLength = 0;
  // A length field that cannot be read leaves the value getReq put into the block.
  if (getInt(f, "orvrepldplen", &parmLength)) b.orvrepldplen = static_cast<uint16_t>(parmLength);
  if (getInt(f, "orvreplddlen", &dataLength)) b.orvreplddlen = static_cast<uint16_t>(dataLength);
  bool debug = false;
  getBoolean(f, "debug", &debug);
  // With this return code the reply arrays are not fetched from Java, though the reply lengths set
  // above still go along with the block.
  if (b.orvservrc != P3) {
    uint32_t got = 0;
    // The Java array is copied straight into the area the block points to, so the smaller length
    // has to limit it: 500 announced bytes with room for 100 copy at most 100.
    uint32_t parmRoom = b.orvrepldplen < b.orvrparml ? b.orvrepldplen : b.orvrparml;
    uint32_t dataRoom = b.orvreplddlen < b.orvrdatal ? b.orvreplddlen : b.orvrdatal;
    if (parmRoom && b.orvrparm) getBytes(f, "orvrparm", b.orvrparm, parmRoom, &got, "Could not copy reply parms array");
    if (dataRoom && b.orvrdata) getBytes(f, "orvrdata", b.orvrdata, dataRoom, &got, "Could not copy reply data array");
  }
  if (debug) dumpBlock("cprbrply.out", b);
  // The reply goes out even when fields could not be read, so the request is still answered; the
  // noted texts are thrown afterwards together with this result.
  uint16_t result = winnt->rmtrply(&b, nullptr);
  if (!throwNoted(f, static_cast<int16_t>(result))) return -1;
  return signExtended(result);
}
