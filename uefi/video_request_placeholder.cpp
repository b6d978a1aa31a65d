// Stands in for the graphics code's reader of "video=efifb:..." until that code exists;
// remove this file from sources.cmake when it arrives.

#include "options.h"

void parse_video_request(const char*)
{
}
