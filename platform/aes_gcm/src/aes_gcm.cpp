// Placeholder; replaced by the OpenSSL-backed implementation.
#include "aes_gcm.h"
