// What the device's answers mean for a port's document, keys and panel: the status words
// decoded, the recovery after a failed write or read, and the state rules that decide
// before a form, write or stripe read whether the request may go on. Pure functions of the
// port record and the request's context, so every rule can be checked as a table.
#pragma once
#include <cstdint>

#include "printserver/printer_state.h"

// The request being handled, as the rules see it.
struct RuleContext {
  uint16_t current = 0;       // function code of the current request
  uint16_t previous = 0;      // and of the previous one on the port
  uint16_t previousCode = 0;  // the previous request's answer
  char rowStartKey = ' ';     // the caller's workstation row: ' ', 'A' or 'B'
  bool tiverno = false;       // "/TIVERNO"
  bool alternateEod = false;  // "/L1"
  uint8_t* replyParameter = nullptr;  // 26 bytes, or nullptr
};

RuleContext ruleContext(const PortRecord& port);

// Printer status words (exception, error, ..., word count at 4): the device result.
uint16_t decodePrinterStatus(PortRecord& port, const RuleContext& ctx, const uint16_t* words);
// Stripe-unit status words: 0 or a condition 0x1000 to 0x1009.
uint16_t decodeStripeStatus(PortRecord& port, const uint16_t* words);

// Recovery after a write or read that calls for a status test, from the status just read
// (exception and error words) and the port's last result: 0 or a condition.
uint16_t tryFprRecovery(PortRecord& port, const RuleContext& ctx, uint16_t exception, uint16_t error,
                        uint16_t lastResult);
uint16_t tryRemsRecovery(PortRecord& port, uint16_t exception, uint16_t error, uint16_t lastResult);
uint16_t noDocumentRule(const PortRecord& port, const RuleContext& ctx, uint16_t lastResult);
// Applied when a printer write ended the document (0x1011).
uint16_t eodRuleCheck(PortRecord& port, const RuleContext& ctx, uint16_t lastResult,
                      bool bufferBeginsWithFormFeed);

bool startKeyRuleApplies(const PortRecord& port, const RuleContext& ctx);
uint16_t startKeyState(PortRecord& port, const RuleContext& ctx);
uint16_t stopKeyState(PortRecord& port);
uint16_t overrideStateCheck(PortRecord& port, const RuleContext& ctx, uint16_t condition);
