#!/bin/sh
# Stands in for systemctl in the package test's throw-away root, where systemd is not
# PID 1: records every call in /run/systemctl.log. What works on unit files alone
# (enabling, presets, is-enabled) goes to the real systemctl; what needs the service
# manager is done here for the one thing it manages, the installed agent: "start" of the
# socket unit starts the agent (no socket activation here, the agent binds its own
# sockets at the same paths), "restart" of the service stops the running agent and
# starts the installed binary again, "stop" stops it.
echo "$*" >>/run/systemctl.log
pidfile=/run/agent.pid
running() {
  [ -f $pidfile ] || return 1
  # A stopped agent may linger as a zombie until it is reaped: that one is not running.
  state=$(sed -n 's/^[0-9]* ([^)]*) \(.\).*/\1/p' /proc/"$(cat $pidfile)"/stat 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}
stop() {
  if running; then
    kill -TERM "$(cat $pidfile)"
    for _ in $(seq 300); do running || break; sleep 0.1; done
  fi
  rm -f $pidfile
}
start() {
  running && return 0
  setsid /usr/sbin/zelkora-pam -f /etc/pam_zelkora/zlk.ini </dev/null >>/run/agent.log 2>&1 &
  echo $! >$pidfile
}
action= units=
for a; do
  case $a in
    -*) ;;
    *) if [ -z "$action" ]; then action=$a; else units="$units $a"; fi ;;
  esac
done
case $action in
  daemon-reload) ;;
  is-active) case $units in *zelkora-pam.service*) running || exit 3 ;; esac ;;
  start) case $units in *zelkora-pam.*) start ;; esac ;;
  restart | try-restart) case $units in *zelkora-pam.service*) stop; start ;; esac ;;
  stop) case $units in *zelkora-pam.*) stop ;; esac ;;
  *) exec /usr/bin/systemctl.real "$@" ;;
esac
exit 0
