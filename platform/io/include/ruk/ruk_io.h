/* The runtime library: every public header. */
#ifndef RUK_IO_H
#define RUK_IO_H

#include "types.h"
#include "list.h"
#include "errors.h"
#include "mem.h"
#include "log.h"
#include "cpu.h"
#include "clock.h"
#include "random.h"
#include "version.h"
#include "rbtree.h"
#include "bufqueue.h"
#include "crc.h"
#include "lz4t.h"
#include "process.h"
#include "job.h"
#include "timer.h"
#include "signal.h"
#include "co.h"
#include "context.h"
#include "co_sync.h"
#include "barrier.h"
#include "filejob.h"
#include "sync_io.h"
#include "dirent.h"
#include "co_file.h"
#include "msg.h"

#endif
