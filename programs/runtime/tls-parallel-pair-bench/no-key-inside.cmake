# Fails when the file FILE holds a PEM private key, armour and all: the
# benchmark's key must come from a file named at run time, never from the
# binary. (The loaders' block names, such as "RSA PRIVATE KEY", are no key.)
if(NOT EXISTS "${FILE}")
  message(FATAL_ERROR "no such file: ${FILE}")
endif()
file(STRINGS "${FILE}" found REGEX "-----BEGIN [A-Z ]*PRIVATE KEY-----")
if(found)
  message(FATAL_ERROR "${FILE} holds a private key: ${found}")
endif()
