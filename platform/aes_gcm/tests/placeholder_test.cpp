/*
 * A test that always passes, so that including aes_gcm.h must compile.
 */
#include <gtest/gtest.h>
#include "aes_gcm.h"
TEST(AesGcmPlaceholder, Builds) { SUCCEED(); }
