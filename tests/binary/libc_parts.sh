#!/bin/sh
# The static service stays small only while a few parts of glibc stay out of
# it: scanf (with the float readers behind it), the time-zone file reader
# (behind localtime, strftime and tzset), and getaddrinfo with its NSS
# modules, which a static program cannot even load. Each came in once by a
# single call; this names the symbol when one comes back.
#
#   tests/binary/libc_parts.sh BINARY [NM]
set -u
bin=$1
nm=${2:-nm}
status=0
for sym in __vfscanf_internal __tzfile_read getaddrinfo __nss_lookup; do
  if "$nm" "$bin" 2>/dev/null | grep -q " $sym\$"; then
    echo "FAIL $bin links $sym: find the call that brought it in (-Wl,-Map) and use the platform's own"
    status=1
  else
    echo "PASS $sym left out"
  fi
done
exit $status
