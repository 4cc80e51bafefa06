#pragma once
// The shared block channel: region layout, endpoints and the block exchange.
#include "endpoint.h"
#include "exchange.h"
#include "region.h"
