// Includes ldns for C++. Without <stdbool.h> first, ldns's common.h defines the macros
// bool, true and false, which break any standard header included after it.
#pragma once

// clang-format off
#include <stdbool.h>
#include <ldns/ldns.h>
// clang-format on
