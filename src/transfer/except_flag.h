// Set to 1 by whichever failure handler caught a failure; read once at exit.
#pragma once

namespace boardflash {

inline int exceptFlag = 0;

}  // namespace boardflash
