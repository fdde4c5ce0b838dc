// Runs up a floor on purpose: the check of the floors must refuse it.
#include "server/CSocksServer.h"
