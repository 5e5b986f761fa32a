// The WinHTTP transport exists only on Windows.
#include "belmunta-http.h"

extern "C" const belmunta_http *belmunta_http_winhttp(void) { return nullptr; }
