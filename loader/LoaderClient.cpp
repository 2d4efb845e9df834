/*
 * Defines the answer time-out that single-shot clients share.
 */
#include "loader/LoaderClient.h"

// Zero is ExchangePolicy::noLimit: until set, waits are unbounded.
int loaderReceiveTimeoutMs = 0;
