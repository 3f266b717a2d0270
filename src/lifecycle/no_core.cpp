#include "lifecycle/no_core.hpp"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace zlk::lifecycle {

Status ForbidCoreDumps() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0)
    return Fail(Error::Wrap("core size limit", Error::FromErrno(errno)));
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return Fail(Error::Wrap("not dumpable", Error::FromErrno(errno)));
  return Ok();
}

}  // namespace zlk::lifecycle
