#include "base/fault.hpp"

namespace zlk {

SeamSlot<FaultRecorder*> faultRecorderSeam;

}  // namespace zlk
