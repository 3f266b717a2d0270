// The platform library: each seam lives in its own file pair (interface, Linux implementation,
// process-wide reference and scoped override for tests).
