// The records are mapped in records.h; this unit compiles that header on its own.
#include "proofclient/records.h"
