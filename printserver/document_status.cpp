// Status decoding, recovery and state rules (see document_status.h).
#include "printserver/document_status.h"

#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"
#include "runtime/codes.h"
#include "tools/printsim/fprdevio.h"

namespace {

// Turns the status words of the printer and the stripe unit into fields of the port record, from
// which the state rules then judge a request. These constants are the bits of the printer's
// exception word. decodePrinterStatus passes that word through media, front panel, panel key and
// journal steps in turn, and a later step may overwrite an earlier one. stopKeyState leaves its
// finding in stopKeyHistory, which startKeyRuleApplies and overrideStateCheck read, so it has to
// run before them to count for the same request.
constexpr uint16_t EX_STOP = 0x0001, EX_JOURNAL_LOW_1 = 0x0004, EX_DOCUMENT = 0x0008,
                   EX_START_B = 0x0010, EX_START_A = 0x0020, EX_ENTER = 0x0040, EX_POR = 0x0080,
                   EX_KEY3 = 0x0100, EX_END_OF_DOCUMENT = 0x0200, EX_NO_JOURNAL = 0x0400,
                   EX_KEY1 = 0x0800, EX_PANEL = 0x1000, EX_JOURNAL_LOW_2 = 0x2000,
                   EX_EJECTED = 0x4000, EX_KEY2 = 0x8000;
// The union of the key bits: 0x8000, 0x0800 and 0x0100 for keys 2, 1 and 3, 0x0040 for enter,
// 0x0020 and 0x0010 for start A and B. The stop bit 0x0001 is not in it.
constexpr uint16_t EX_KEY_ECHO = 0x8970;
constexpr unsigned REPLY_START_KEY = 7;  // reply parameter byte 8

constexpr uint16_t F(char a, char b) { return functionCode(a, b); }

bool isOneOf(uint16_t code, std::initializer_list<uint16_t> codes) {
  for (uint16_t c : codes)
    if (c == code) return true;
  return false;
}

void documentEjected(PortRecord& p) {
  p.documentPresent = false;
  p.endOfDocument = false;
  p.mediaEjected = true;
  p.lineCount = 0;
}

void documentInserted(PortRecord& p) {
  p.documentPresent = true;
  p.endOfDocument = false;
  p.mediaEjected = false;
}

void mediaChecks(PortRecord& p, const RuleContext& ctx, uint16_t exception) {
  // The three bits are applied in this order and the last one set wins: 0x4208 ends with
  // mediaEjected true and both documentPresent and endOfDocument false.
  if (exception & EX_DOCUMENT) documentInserted(p);
  if (exception & EX_END_OF_DOCUMENT) {
    p.documentPresent = p.mediaEjected = false;
    p.endOfDocument = true;
  }
  if (exception & EX_EJECTED) documentEjected(p);
  // A document taken out in the middle of a transaction counts as the stop key.
  if (!p.documentPresent && ctx.rowStartKey != ' ' && p.form.media != 0 &&
      p.print.eodState < 2 && p.transactionCount > 0)
    p.stopKey = true;
}

void frontPanelChecks(PortRecord& p, const RuleContext& ctx, uint16_t exception) {
  p.startKeyPressed = ' ';
  if (exception & EX_DOCUMENT) {
    traceLine("frontPanelChecks : **Doc Inserted overides Stop Key selection ");
  } else if (exception & EX_STOP) {
    p.stopKey = true;
    p.startSelected = false;
    documentEjected(p);
  }
  // Start is handled after stop and undoes it: 0x0021 first ejects, then leaves startSelected and
  // documentPresent true and stopKey false. With both start bits set, 'A' is reported.
  if (exception & (EX_START_A | EX_START_B)) {
    p.startSelected = true;
    p.stopKey = false;
    documentInserted(p);
    p.startKeyPressed = (exception & EX_START_A) ? 'A' : 'B';
    if (ctx.replyParameter) ctx.replyParameter[REPLY_START_KEY] = uint8_t(p.startKeyPressed);
  }
}

void panelKeys(PortRecord& p, uint16_t exception) {
  // A notified key stays until the panel read; an armed sequence waits for a key.
  if (p.keyState == 'X') return;
  if (!(exception & (EX_ENTER | EX_KEY1 | EX_KEY2 | EX_KEY3))) {
    if (p.keyState != 'P') p.keyState = ' ';
    return;
  }
  // Assigned from the lowest to the highest priority, so key 1 beats the others: 0x0840 gives '1'.
  if (exception & EX_ENTER) p.keyState = '4';
  if (exception & EX_KEY3) p.keyState = '3';
  if (exception & EX_KEY2) p.keyState = '2';
  if (exception & EX_KEY1) p.keyState = '1';
}

void journalStatus(PortRecord& p, uint16_t exception) {
  // The presence bit is inverted: a clear 0x0400 means a journal is there. Either low bit is
  // enough for paper low, and with neither set an earlier low mark is dropped.
  p.journalPresent = !(exception & EX_NO_JOURNAL);
  p.journalPaperLow = (exception & EX_JOURNAL_LOW_1) != 0;
  if (exception & EX_JOURNAL_LOW_2) p.journalPaperLow = true;
}

uint16_t decodeStatusError(PortRecord& p, const RuleContext& ctx, uint16_t exception, uint16_t error) {
  traceLine("decodePrintError : Error Bytes : %4.4X", error);
  // The error bits are tested in turn and the first match decides. The meaning of 0x0010 depends
  // on the exception word: with the power-on bit it is an internal error, otherwise it is answered
  // as a wrong start key.
  if (error & 0x0010) {
    if (exception & EX_POR) {
      traceLine("decodeStatusError : Diagnostic Hardware Error");
      return PRT_INTERNAL_ERROR;
    }
    traceLine("decodeStatusError : Hardware Error Operator Check");
    return CONDITION_WRONG_START_KEY;
  }
  if (error & 0x0040) {
    traceLine("decodeStatusError : Message Overflow Error");
    return PRT_INTERNAL_ERROR;
  }
  if (error & 0x0080) {
    traceLine("decodeStatusError : Muop Panel Error");
    return PRT_INTERNAL_ERROR;
  }
  if (error & 0x0020) {
    if (ctx.tiverno) {
      traceLine("decodeStatusError : Tiverno Patch JournalPaperLow");
      // With this option the error is absorbed: the port loses its document and is marked low on
      // journal paper, yet the result is 0.
      p.documentPresent = false;
      p.journalPaperLow = true;
      return 0;
    }
    traceLine("decodeStatusError : Incorrect Patch Data Error");
    return PRT_INTERNAL_ERROR;
  }
  if (error & 0x0001) traceLine("decodeStatusError : No Rems Fitted Error");
  else if (error & 0x0008) traceLine("decodeStatusError : Printer does not have Journal Facilities");
  else traceLine("decodeStatusError : Unused Bits Error Ignored");
  return 0;
}

uint16_t decodeRemError(uint16_t error) {
  traceLine("decodeRemError  : Error Bytes - %4.4X", error);
  struct Bit {
    uint16_t bits, condition;
  };
  // The order is the priority, lowest first. An error of 0x0108 matches stripe read and then
  // position, so position is returned. 0x6000 matches when either of its two bits is set, and
  // unlisted bits give 0.
  static const Bit ORDER[] = {
      {0x0008, CONDITION_STRIPE_READ},  {0x0004, CONDITION_STRIPE_ENCODE},
      {0x8000, CONDITION_STRIPE_LENGTH}, {0x6000, CONDITION_STRIPE_DATA},
      {0x0400, CONDITION_STRIPE_PARAMETERS}, {0x0100, CONDITION_STRIPE_POSITION},
      {0x1000, CONDITION_STRIPE_HARDWARE},
  };
  uint16_t condition = 0;
  for (const Bit& b : ORDER)
    if (error & b.bits) condition = b.condition;  // the last match wins
  return condition;
}

uint16_t decodeRemStatus(PortRecord& p, uint16_t exception, uint16_t count) {
  traceLine("decodeRemStatus : Exception Bytes - %4.4X", exception);
  traceLine("decodeRemStatus : Word Count      - %4.4X", count);
  p.stripeCount = count;
  uint16_t condition = 0;
  // Later tests overwrite earlier ones, so 0x0011 is reported as skew, not as no document. Count,
  // read format and end of inquiry are updated even when a condition is found.
  if (exception & 0x0001) condition = CONDITION_NO_DOCUMENT;
  if (exception & 0x0002) condition = CONDITION_NO_STRIPE;
  if (exception & 0x0010) condition = CONDITION_SKEW;
  if (exception & 0x0200) {
    traceLine("decodeRemStatus : QEX Read Format");
    p.stripeReadFormat = 'B';
  }
  if (exception & 0x0400) {
    traceLine("decodeRemStatus : ISO/DIN Read Format");
    p.stripeReadFormat = 'I';
  }
  p.endOfInquiry = (exception & 0x0100) != 0;
  traceLine(p.endOfInquiry ? "decodeRemStatus : End of Inquiry [EoI] Set"
                           : "decodeRemStatus : End of Inquiry [EoI] Reset");
  return condition;
}

}  // namespace

RuleContext ruleContext(const PortRecord& port) {
  PrinterServer& s = printerServer();
  RuleContext ctx;
  ctx.current = s.block ? s.block->orvfunct : currentRecord(port).function;
  const RequestRecord& previous = previousRecord(port);
  ctx.previous = previous.function;
  ctx.previousCode = previous.code;
  // A row index outside the table gives a blank start key, which makes startKeyState accept either
  // start key.
  ctx.rowStartKey = s.callerRow < s.rowCount ? s.rows[s.callerRow].startKey : ' ';
  ctx.tiverno = s.options.tiverno;
  ctx.alternateEod = s.options.alternateEod;
  ctx.replyParameter = s.replyParameter;
  return ctx;
}

uint16_t decodePrinterStatus(PortRecord& p, const RuleContext& ctx, const uint16_t* words) {
  uint16_t exception = words[0], error = words[1];
  // A non-zero error word ends the decoding: the media, key and journal steps below do not run for
  // this status.
  if (error) return decodeStatusError(p, ctx, exception, error);
  traceLine("decodePrintStatus Exception Bytes : %4.4X", exception);
  traceLine("decodePrintStatus Word Count  5&6 : %4.4X", words[4]);
  if (exception & EX_POR) {
    traceLine("decodePrintStatus : **POR Completed");
    p.powerOnDone = true;
    p.stopKey = p.startSelected = false;
    p.startKeyPressed = ' ';
    // After power-on the document counts as ended unless the same status says otherwise.
    // mediaChecks must therefore come after this line: 0x0088 turns the state into an inserted
    // document. Key and journal bits of a power-on status are not decoded.
    p.endOfDocument = true;
    mediaChecks(p, ctx, exception);
    traceLine("decodePrintStatus : **POR Decode Finished");
    return 0;
  }
  if (exception == 0) {
    traceLine("decodePrintStatus : No Exception Values Detected");
    p.noNewStatus = true;
    return 0;
  }
  // A zero count keeps the count from an earlier status.
  p.pendingCount = words[4] ? words[4] : p.pendingCount;
  mediaChecks(p, ctx, exception);
  frontPanelChecks(p, ctx, exception);
  panelKeys(p, exception);
  journalStatus(p, exception);
  if (exception & EX_PANEL) {
    traceLine("decodePrintStatus : MUOP Installed");
    p.panelFitted = true;
  }
  return 0;
}

uint16_t decodeStripeStatus(PortRecord& p, const uint16_t* words) {
  // With an error word the exception word is skipped, so stripe count, read format and end of
  // inquiry keep their earlier values.
  if (words[1]) return decodeRemError(words[1]);
  return decodeRemStatus(p, words[0], words[4]);
}

// Decides how a missing document is answered, from the port's last device result. After
// PRT_DEVICE_INFO it is forgiven when there is no form, the form is a journal or the function is
// one of those listed. After PRT_EXCEPTION it may become the stop key. Other results leave
// CONDITION_NO_DOCUMENT.
uint16_t noDocumentRule(const PortRecord& p, const RuleContext& ctx, uint16_t lastResult) {
  uint16_t rc = CONDITION_NO_DOCUMENT;
  if (lastResult == PRT_DEVICE_INFO) {
    if (p.form.media == 0 || p.form.media == 'J' ||
        isOneOf(ctx.current, {F('L', 'L'), F('D', 'F'), F('C', 'D'), F('D', 'U'), F('A', 'R'), F('S', 'C')}))
      rc = 0;
  } else if (lastResult == PRT_EXCEPTION) {
    if (p.stopKey || (p.form.media == 'J' && !p.journalPresent && !p.journalPaperLow))
      rc = CONDITION_STOP_KEY;
  }
  traceLine("noDocumentRule : Adjusted Return - %2.2x", rc);
  return rc;
}

uint16_t tryFprRecovery(PortRecord& p, const RuleContext& ctx, uint16_t exception, uint16_t error,
                        uint16_t lastResult) {
  traceLine("tryFprRecovery on Exception Word - %4.4x", exception);
  traceLine("tryFprRecovery on Error Word     - %4.4x", error);
  if (exception == 0 && error == 0) {
    traceLine("trypFprRecovery : No States detected");
    return lastResult;
  }
  if (exception & EX_KEY_ECHO) {
    traceLine("tryFprRecovery : Front Panel Key Echo Ignore Event");
    // The parameter is a local copy, so the added bit steers this function alone. 0x0020 becomes
    // 0x0028 and takes the inserted path; 0x0021 becomes 0x0029, but its stop bit still leads to
    // the no-document path.
    exception |= EX_DOCUMENT;
  }
  if (!(exception & EX_DOCUMENT) || (exception & (EX_STOP | EX_EJECTED | EX_END_OF_DOCUMENT))) {
    if (p.form.media != 'J') {
      traceLine("tryFprRecovery : No Document Inserted");
      documentEjected(p);
    } else if (p.journalPaperLow) {
      traceLine("tryFprRecovery : Journal Media Low/Removed");
      if (exception & EX_NO_JOURNAL) documentEjected(p);
      else journalStatus(p, exception);
    } else {
      traceLine("tryFprRecovery : Journal Media Inserted");
      documentInserted(p);
      if (!(exception & EX_NO_JOURNAL)) p.journalFeature = true;
    }
    // Must come before noDocumentRule, which reads stopKey: after PRT_EXCEPTION a stop found here
    // is answered as CONDITION_STOP_KEY instead of CONDITION_NO_DOCUMENT.
    if (exception & EX_STOP) {
      traceLine("tryFrpRecovery : Stop Key Detected");
      p.stopKey = true;
    }
    return noDocumentRule(p, ctx, lastResult);
  }
  traceLine("tryFprRecovery : Doc Inserted detected by Write");
  documentInserted(p);
  uint16_t rc = 0;
  if (error & 0x0001) rc = CONDITION_NO_PANEL;
  if (error & 0x0008) rc = CONDITION_NO_PANEL;
  if (error & 0x00F0) rc = CONDITION_COMMS;
  return rc;
}

uint16_t tryRemsRecovery(PortRecord& p, uint16_t exception, uint16_t error, uint16_t lastResult) {
  traceLine("tryRemsRecovery Status Exception Word - %4.4x", exception);
  traceLine("tryRemsRecovery Status Error Word     - %4.4x", error);
  if (exception == 0 && error == 0) {
    // With an empty status the last device result has to explain the failure.
    traceLine("tryRemsRecovery : No Status - After error return");
    if (lastResult == PRT_EXCEPTION || lastResult == PRT_STATUS_PENDING) {
      documentEjected(p);
      return CONDITION_NO_DOCUMENT;
    }
    if (lastResult == PRT_REQUEST_ERROR) {
      traceLine("tryRemsRecovery : Device Error - Rems Data Error");
      return CONDITION_STRIPE_READ;
    }
    return CONDITION_NO_DOCUMENT;
  }
  if (exception & 0x0001) {
    documentEjected(p);
    return CONDITION_NO_DOCUMENT;
  }
  traceLine("tryRemsReovery : Passbook Inserted");
  documentInserted(p);
  struct Bit {
    uint16_t bits, condition;
  };
  // The last match wins, as in decodeRemError, but the bits are read differently: 0x0100 means no
  // document here and a position condition there, so the two tables cannot be merged. 0x0108 gives
  // stripe read.
  static const Bit ORDER[] = {
      {0x0100, CONDITION_NO_DOCUMENT}, {0x0200, CONDITION_STRIPE_DATA}, {0x0400, 0x0510},
      {0x1000, 0x0510}, {0xE000, CONDITION_COMMS}, {0x0004, CONDITION_STRIPE_ENCODE},
      {0x0008, CONDITION_STRIPE_READ},
  };
  uint16_t rc = 0;
  for (const Bit& b : ORDER)
    if (error & b.bits) rc = b.condition;
  if (rc == CONDITION_NO_DOCUMENT) p.endOfDocument = true;
  return rc;
}

uint16_t eodRuleCheck(PortRecord& p, const RuleContext& ctx, uint16_t lastResult,
                      bool bufferBeginsWithFormFeed) {
  // With the count at 0 the next write or read starts a transaction again, so startKeyRuleApplies
  // can ask for the start key once more.
  p.transactionCount = 0;
  uint16_t rc = CONDITION_END_OF_DOCUMENT;
  // The order of the branches matters: the journal has its own answers, and the alternate rule is
  // tried before eodState 3 and so overrides it. Otherwise PRT_EXCEPTION means no document, unless
  // the buffer began with a form feed and eodState is not 3; then end of document stands.
  if (p.form.media == 'J') {
    rc = lastResult == PRT_EXCEPTION ? (p.stopKey ? CONDITION_STOP_KEY : CONDITION_NO_DOCUMENT) : 0;
  } else if (ctx.alternateEod && isOneOf(lastResult, {0, PRT_DEVICE_INFO, PRT_STATUS_PENDING})) {
    rc = 0;
  } else if (p.print.eodState == 3 || (lastResult == PRT_EXCEPTION && !bufferBeginsWithFormFeed)) {
    rc = CONDITION_NO_DOCUMENT;
  }
  traceLine("eodRuleCheck : Corrected rc = %2.2x", rc);
  return rc;
}

bool startKeyRuleApplies(const PortRecord& p, const RuleContext& ctx) {
  // A form definition is checked even with no document in place, while a write or stripe read
  // needs one. Within a running transaction the rule rests unless stopKeyState recorded a stop.
  bool applies = isOneOf(ctx.current, {F('W', 'R'), F('R', 'D'), F('D', 'F')}) &&
                 p.form.startKeyRequired && (p.documentPresent || ctx.current == F('D', 'F')) &&
                 (p.stopKeyHistory || p.transactionCount == 0);
  traceLine(applies ? "startKeyRule - Check for Start Key" : "startKeyRule - Donot check for Start Key");
  return applies;
}

uint16_t startKeyState(PortRecord& p, const RuleContext& ctx) {
  traceLine("startKeyState : Begin - Start Key = %x ABShare = %x", uint8_t(p.startKeyPressed),
            uint8_t(ctx.rowStartKey));
  uint16_t rc;
  // CONDITION_START_KEY is the good outcome although it is not 0, so a caller must not take every
  // non-zero result for a refusal.
  if (p.startSelected) {
    if (ctx.rowStartKey == ' ') {
      traceLine("startKeyState : Any Start Key Selection");
      rc = CONDITION_START_KEY;
    } else if (p.startKeyPressed == ctx.rowStartKey) {
      traceLine("startKeyState : Correct Start Key Selection");
      // Remembers the match for one later call that finds startSelected cleared; that call uses
      // the memory up.
      p.startKeyEarlier = true;
      rc = CONDITION_START_KEY;
    } else {
      traceLine("startKeyState : Shared Printer Violation");
      rc = CONDITION_WRONG_START_KEY;
    }
  } else if (ctx.rowStartKey == ' ') {
    rc = CONDITION_NO_START_KEY;
  } else if (p.startKeyEarlier) {
    traceLine("startKeyState : Start Key Selected in previous request");
    p.startKeyEarlier = false;
    rc = CONDITION_START_KEY;
  } else {
    traceLine("startKeyState : No Start Key detected");
    rc = CONDITION_NO_START_KEY;
  }
  traceLine("startKeyState : Condition Detected = %2.2x", rc);
  return rc;
}

uint16_t stopKeyState(PortRecord& p) {
  traceLine("stopKeyState : Check (Historical) Stop Key Status");
  // stopKey is not cleared here, so without autoStart the stop is answered again on each call
  // until something else clears it. With autoStart the history is dropped even while stopKey is
  // set.
  if (p.stopKey && !p.autoStart) {
    traceLine("stopKeyState : Stop Key Selected, and Press Start Key to Restart");
    p.stopKeyHistory = true;
    return CONDITION_STOP_KEY;
  }
  p.stopKeyHistory = false;
  return 0;
}

namespace {

bool answeredGone(uint16_t code) {
  return isOneOf(code, {replyCode('I', '7'), replyCode('I', '4'), replyCode('I', '5')});
}

// Whether the previous request's answer shows the document gone.
bool previousShowsDocumentGone(const PortRecord& p, const RuleContext& ctx) {
  // These flags count after a form definition. After a write or stripe read they are not
  // consulted: the reply code given then decides.
  bool noted = p.endOfDocument || p.mediaEjected || p.noNewStatus;
  if (noted && ctx.previous == F('D', 'F')) return true;
  if ((ctx.previous == F('W', 'R') || ctx.previous == F('R', 'D')) && answeredGone(ctx.previousCode))
    return true;
  return ctx.previous == F('O', 'P') && ctx.previousCode == replyCode('I', '9') && p.noNewStatus;
}

}  // namespace

uint16_t overrideStateCheck(PortRecord& p, const RuleContext& ctx, uint16_t c) {
  bool mark = p.stopKeyHistory;
  if (p.documentPresent) {
    traceLine("overideStateCheck : Doc Inserted Tests");
    if (!p.form.startKeyRequired) return p.autoStart || !mark ? 0 : CONDITION_STOP_KEY;
    // Within a transaction a recorded stop changes the answer: no start key becomes a wrong start
    // key, and even CONDITION_START_KEY becomes the stop key. A wrong start key passes unchanged.
    if (p.transactionCount > 0) {
      if (!mark || c == CONDITION_WRONG_START_KEY) return c;
      return c == CONDITION_NO_START_KEY ? CONDITION_WRONG_START_KEY : CONDITION_STOP_KEY;
    }
    if (c == CONDITION_START_KEY) return c;
    if (ctx.current == F('W', 'R') || ctx.current == F('R', 'D')) return CONDITION_WRONG_START_KEY;
    return c;
  }
  traceLine("overideStateCheck : No Doc Inserted Tests");
  if (mark && (ctx.previous == F('O', 'P') || ctx.previous == F('D', 'F'))) {
    traceLine("overideStateCheck : Stop Key Overide when Start of Transaction");
    // stopKeyHistory stays set until stopKeyState next runs and finds the key cleared.
    p.stopKey = false;
    return CONDITION_NO_DOCUMENT;
  }
  if (!p.autoStart) return mark ? CONDITION_STOP_KEY : CONDITION_NO_DOCUMENT;
  if (mark) {
    traceLine("overideStateCheck : Stop Key Detected in AutoStart Mode");
    p.stopKey = false;
    return CONDITION_STOP_KEY;
  }
  // An autostart port assumes the document is still in place when the previous answer does not
  // show it gone. A write after a write answered with something other than I7, I4 or I5 returns 0,
  // and documentPresent is set so that later rules see the same.
  if ((ctx.current == F('W', 'R') || ctx.current == F('R', 'D')) &&
      isOneOf(ctx.previous, {F('W', 'R'), F('R', 'D'), F('D', 'F')}) &&
      !previousShowsDocumentGone(p, ctx)) {
    traceLine("overideStateCheck : Previous Return Test sets doc inserted");
    p.documentPresent = true;
    p.stopKey = false;
    return 0;
  }
  return CONDITION_NO_DOCUMENT;
}
