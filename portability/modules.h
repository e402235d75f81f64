// Dynamic modules of ORVMAP: a module is a shared library (host/modules.h), loaded by name,
// with its name and procedure addresses queried. The handle type and the calls are the
// public ones (orv/modules.h).
#pragma once
#include <cstdint>
#include "host/export.h"
#include "orv/modules.h"
