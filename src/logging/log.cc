// Placeholder until the logging facility lands.
#include "logging/log.h"
