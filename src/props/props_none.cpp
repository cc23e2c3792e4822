// Property output is not part of this build yet: directories emit no properties.
#include "props/props.h"

namespace tj {

void EmitDirectoryProperties(FilterProc*, uint32_t, uint32_t) {}

} // namespace tj
