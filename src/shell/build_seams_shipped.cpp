#include "shell/build_seams.h"

namespace korvel {

void apply_build_seams() {}

}  // namespace korvel
