#include "ruxo/blockmap/errors.h"

namespace ruxo::blockmap {

// Leaked on purpose: threads may still compare against them during exit.
const Error& PARTIAL_OBJECT_ERR = *new Error(Error::New("Invalid partial object at end of file"));
const Error& ERR_NO_MORE_RECORDS = *new Error(Error::New("ERR_NO_MORE_RECORDS"));

}  // namespace ruxo::blockmap
