// The POSIX layer keeps pipes to the user by itself (private directory, peer credentials), so
// the own pipe needs no descriptor.
#include "platform/pipe_security.h"

namespace pelto::platform {

OwnPipeSecurity::OwnPipeSecurity() = default;
OwnPipeSecurity::~OwnPipeSecurity() = default;

LPSECURITY_ATTRIBUTES OwnPipeSecurity::attributes() { return nullptr; }

}  // namespace pelto::platform
