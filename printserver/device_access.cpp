// Device access (see device_access.h).
#include "printserver/device_access.h"

#include <cstring>

#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"
#include "runtime/codes.h"
#include "tools/printsim/fprdevio.h"

namespace {

constexpr uint16_t EX_DOCUMENT = 0x0008, EX_POR = 0x0080, EX_END_OF_DOCUMENT = 0x0200,
                   EX_PANEL = 0x1000, EX_EJECTED = 0x4000;
constexpr uint16_t POR_NO_STRIPE = 0x0100;
constexpr uint16_t FEATURE_STRIPE = 0x8000;
constexpr uint8_t SWITCH_PANEL = 0x80;

void decodePrintStatus(PortRecord& p, const uint16_t* words) {
  uint16_t exception = words[0];
  traceLine("decodePrintStatus Exception Bytes : %4.4X", exception);
  traceLine("decodePrintStatus Word Count  5&6 : %4.4X", words[4]);
  if (exception & EX_POR) {
    traceLine("decodePrintStatus : **POR Completed");
    p.powerOnDone = true;
    p.keyState = ' ';
    p.endOfDocument = true;
    return;
  }
  if (exception == 0) {
    traceLine("decodePrintStatus : No Exception Values Detected");
    p.noNewStatus = true;
    return;
  }
  p.documentPresent = (exception & EX_DOCUMENT) != 0;
  p.endOfDocument = (exception & EX_END_OF_DOCUMENT) != 0;
  p.mediaEjected = (exception & EX_EJECTED) != 0 && !p.documentPresent;
  if (p.mediaEjected) p.lineCount = 0;
  if (exception & EX_PANEL) {
    traceLine("decodePrintStatus : MUOP Installed");
    p.panelFitted = true;
  }
}

// The real printer id from the microcode level (the ids used for margins and offsets).
uint16_t realPrinterId(uint16_t microcode, uint16_t printerId, uint16_t featureWord) {
  struct Row {
    uint16_t low, high, first, second;
  };
  static const Row ROWS[] = {
      {0, 63, 224, 224},  {64, 64, 30, 30},   {65, 79, 240, 240}, {80, 95, 64, 64},
      {96, 111, 0, 0},    {112, 119, 27, 25}, {120, 127, 0, 0},   {128, 135, 28, 28},
      {136, 143, 27, 27}, {144, 159, 28, 27}, {160, 175, 28, 208}, {192, 239, 0, 0},
      {240, 255, 0, 0},
  };
  uint16_t id = printerId;
  for (const Row& row : ROWS) {
    if (microcode < row.low || microcode > row.high || (row.first == 0 && row.second == 0)) continue;
    if (id != row.first && id != row.second) id = row.first;
    break;
  }
  if (id == 27 && (featureWord & 0x08)) id = 11;
  return id;
}

}  // namespace

uint16_t doDeviceStatus(unsigned port, uint16_t component, int32_t waitMs) {
  PortRecord& p = printerServer().ports[port];
  traceLine("doDeviceStatus : Begin");
  uint16_t words[PRT_STATUS_WORDS] = {};
  uint16_t length = sizeof words;
  traceLine("doDeviceStatus : PrtDeviceStatus - %d (wait time = %d)", component, waitMs);
  uint16_t rc = PrtDeviceStatus(p.handle, component, waitMs, words, &length);
  traceLine("doDeviceStatus : rc = %d Size of Status = %d After %d Loops", rc, length, 1);
  if (rc == PRT_NO_NEW_STATUS) {
    traceLine("doDeviceStatus : No New Status");
    p.noNewStatus = true;
    return 0;
  }
  p.noNewStatus = false;
  if (rc != 0) return rc;
  RequestRecord& record = currentRecord(p);
  if (words[0]) record.exceptionWord = words[0];
  if (words[1]) record.errorWord = words[1];
  record.thirdWord = words[2];
  if (component == PRT_COMPONENT_PRINTER) decodePrintStatus(p, words);
  return 0;
}

uint16_t readPrinterStatus(unsigned port) {
  PrinterServer& s = printerServer();
  bool closing = s.block && s.block->orvfunct == functionCode('C', 'L');
  return doDeviceStatus(port, PRT_COMPONENT_PRINTER, closing ? STATUS_WAIT_CLOSE_MS : STATUS_WAIT_MS);
}

bool callsForStatusTest(uint16_t result, uint16_t moved) {
  return result == PRT_STATUS_PENDING || result == PRT_REQUEST_ERROR ||
         result == PRT_EXCEPTION || result == PRT_DEVICE_INFO || (result == 0 && moved == 0);
}

uint16_t doWriteTo(unsigned port, uint16_t component, const void* data, uint16_t length,
                   uint16_t* moved) {
  PortRecord& p = printerServer().ports[port];
  traceLine("doWriteTo --- Component = : %d", component);
  traceMaskedBlock(length);
  uint16_t n = length;
  uint16_t rc = PrtWriteDevice(p.handle, component, data, &n);
  traceLine("doWriteTo : PrtWriteDevice rc = %2.2x, %d bytes written", rc, n);
  *moved = n;
  return rc;
}

uint16_t getPrinterVariables(unsigned port) {
  PortRecord& p = printerServer().ports[port];
  uint16_t last = 0;
  for (uint8_t index = 0; index <= 4; ++index) {
    uint8_t buffer[PRT_PRINTER_DATA] = {index};
    uint16_t rc = PrtGetEnvVars(p.handle, PRT_COMPONENT_PRINTER, buffer, sizeof buffer);
    if (rc != 0) {
      last = rc;
      continue;  // an index that fails is skipped
    }
    uint16_t word = uint16_t(buffer[0] | (buffer[1] << 8));
    switch (index) {
      case 0:
        std::memcpy(p.printerData, buffer, sizeof p.printerData);
        break;
      case 1:
        traceLine("getPrinterVariables : POR Status      - %4.4x ", word);
        p.porStatus = word;
        if (!(word & POR_NO_STRIPE)) {
          p.featureWord |= FEATURE_STRIPE;
          uint16_t remsRc = PrtGetEnvVars(p.handle, PRT_COMPONENT_STRIPE, p.stripeVariables,
                                          sizeof p.stripeVariables);
          traceLine("getRemsVariables : EnvVars - %2.2x", remsRc);
        }
        break;
      case 2:
        traceLine("getPrinterVariables : MicroCode Level - %4.4x ", word);
        p.microcodeLevel = word;
        break;
      case 3:
        traceLine("getPrinterVariables : Printer Id      - %4.4x ", word);
        p.printerId = word;
        break;
      case 4:
        traceLine("getPrinterVariables : Internal Sw's   - %4.4x ", word);
        p.panelFitted = (buffer[0] & SWITCH_PANEL) != 0;
        traceLine(p.panelFitted ? "getPrinterVariables : MUOP Fitted" : "getPrinterVariables : MUOP Not Fitted");
        p.featureWord = uint16_t((p.featureWord & 0xFF00) | buffer[0]);
        break;
    }
  }
  p.realPrinterId = realPrinterId(p.microcodeLevel, p.printerId, p.featureWord);
  traceLine("getPrinterVariables : Real Printer Id - %4.4x ", p.realPrinterId);
  // Only a printer that answered none of the indexes has no variables.
  return p.printerId == 0 && last != 0 ? last : 0;
}
