#pragma once

// The whole store in one include: its context (records, saves, queries, errors) and the
// controller that opens the file.
#include "store/persistencecontroller.h"
#include "store/viewcontext.h"
