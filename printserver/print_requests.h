// The requests that work on an open financial printer: "WR" (printer, panel or stripe unit;
// port 0 goes to the parallel transaction), "RD" (stripe, MICR line or panel keys), "LL",
// "SC", "RC", "EC", "CH", "CD" and "DU". Each answers 0 or one reply code, and never copies
// more than the buffer or reply area it writes into holds.
#pragma once
#include <cstdint>

uint16_t WR_request();
uint16_t RD_request();
uint16_t LL_request();
uint16_t SC_request();
uint16_t RC_request();
uint16_t EC_request();
uint16_t CH_request();
uint16_t CD_request();
uint16_t DU_request();
