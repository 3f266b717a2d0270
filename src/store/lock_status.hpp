// Which locks are in force, as the store reports them and the decision and the FTP checks
// read them. Header only: a reader of the bits needs no link to the store.
#pragma once

namespace zlk::store {

// A bit set of the values below, 0 for none.
using LockStatus = int;
inline constexpr LockStatus LockStatusUser = 1;
inline constexpr LockStatus LockStatusIP = 2;
inline constexpr LockStatus LockStatusUserIP = 4;
// Set beside LockStatusUser or LockStatusIP when that lock is in force only through a lock
// that another host shared (see SharedLocks), so a refusal can say where it came from.
inline constexpr LockStatus LockStatusSharedUser = 8;
inline constexpr LockStatus LockStatusSharedIP = 16;
// The client's network (the network rule) is locked; with LockStatusSharedNet, only
// through a lock another host shared.
inline constexpr LockStatus LockStatusNet = 32;
inline constexpr LockStatus LockStatusSharedNet = 64;

}  // namespace zlk::store
