// Linux programs carry no string table of their own: the compiled one answers.
#include "platform/StringResources.h"

namespace platform::detail {

const char* ResourceText(unsigned) { return nullptr; }

} // namespace platform::detail
