// The marketplace page parsers in one include.
#pragma once
#include "funpay/parse_account.h"
#include "funpay/parse_lots.h"
