# The maker keys of a build (VELTRA_MAKER_KEYS): a PEM file of P-256 public
# keys. The configure refuses a file with any block that is not one: at run
# time a block that cannot be read would leave the build with no key at all
# (it then takes no package), found only by the first user.
#
# Every block must be a "PUBLIC KEY" whose bytes are those of a P-256 key
# (SubjectPublicKeyInfo, id-ecPublicKey on prime256v1, an uncompressed point):
# such a key's base64 always begins with the same 36 characters and is 124
# long. Where openssl's command line is on the build machine (it is wherever
# the Linux build runs; the Windows and the page's builds configure on the
# same machine), it checks besides that the point lies on the curve.
# Run at configure time, and as a test: cmake -DVELTRA_MAKER_KEYS=<file> -P cmake/maker_keys.cmake

set(VELTRA_P256_SPKI_PREFIX "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE")

# Sets out_var to why file is refused, or to "" when every block is a P-256
# public key.
function(veltra_maker_keys_fault file out_var)
  if(NOT EXISTS "${file}")
    set(${out_var} "VELTRA_MAKER_KEYS: ${file} does not exist" PARENT_SCOPE)
    return()
  endif()
  file(READ "${file}" pem)
  if(pem MATCHES "PRIVATE KEY")
    set(${out_var} "VELTRA_MAKER_KEYS: ${file} holds a private key: give the public keys only (BEGIN PUBLIC KEY)" PARENT_SCOPE)
    return()
  endif()
  set(${out_var} "" PARENT_SCOPE)
  find_program(VELTRA_OPENSSL_COMMAND openssl NO_CMAKE_FIND_ROOT_PATH)
  set(rest "${pem}")
  set(count 0)
  string(FIND "${rest}" "-----BEGIN " begin)
  while(NOT begin EQUAL -1)
    math(EXPR count "${count} + 1")
    string(SUBSTRING "${rest}" ${begin} -1 rest)
    if(NOT rest MATCHES "^-----BEGIN PUBLIC KEY-----")
      string(REGEX MATCH "^-----BEGIN [^-]*-----" label "${rest}")
      set(${out_var} "VELTRA_MAKER_KEYS: ${file}: block ${count} (${label}) is not a public key (BEGIN PUBLIC KEY)" PARENT_SCOPE)
      return()
    endif()
    string(FIND "${rest}" "-----END PUBLIC KEY-----" end)
    if(end EQUAL -1)
      set(${out_var} "VELTRA_MAKER_KEYS: ${file}: block ${count} has no END PUBLIC KEY line" PARENT_SCOPE)
      return()
    endif()
    math(EXPR body_length "${end} - 26")
    string(SUBSTRING "${rest}" 26 ${body_length} body)
    math(EXPR block_length "${end} + 24")
    string(SUBSTRING "${rest}" 0 ${block_length} block)
    string(SUBSTRING "${rest}" ${block_length} -1 rest)
    string(REGEX REPLACE "[ \t\r\n]" "" body "${body}")
    string(LENGTH "${body}" length)
    string(FIND "${body}" "${VELTRA_P256_SPKI_PREFIX}" prefix_at)
    if(NOT length EQUAL 124 OR NOT prefix_at EQUAL 0 OR NOT body MATCHES "^[A-Za-z0-9+/]+==$")
      set(${out_var} "VELTRA_MAKER_KEYS: ${file}: block ${count} is not a P-256 public key" PARENT_SCOPE)
      return()
    endif()
    if(VELTRA_OPENSSL_COMMAND)
      string(MD5 tag "${file}")
      set(one "${CMAKE_CURRENT_BINARY_DIR}/maker-key-check-${tag}-${count}.pem")
      file(WRITE "${one}" "${block}\n")
      execute_process(COMMAND "${VELTRA_OPENSSL_COMMAND}" pkey -pubin -in "${one}" -pubcheck -noout
                      RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
      file(REMOVE "${one}")
      if(NOT result EQUAL 0)
        set(${out_var} "VELTRA_MAKER_KEYS: ${file}: block ${count} is not a P-256 public key (openssl -pubcheck refuses it: its point is not on the curve)" PARENT_SCOPE)
        return()
      endif()
    endif()
    string(FIND "${rest}" "-----BEGIN " begin)
  endwhile()
  if(count EQUAL 0)
    set(${out_var} "VELTRA_MAKER_KEYS: ${file} holds no public key (BEGIN PUBLIC KEY)" PARENT_SCOPE)
    return()
  endif()
endfunction()

function(veltra_check_maker_keys file)
  veltra_maker_keys_fault("${file}" fault)
  if(fault)
    # Said once as it is (the test reads it), then stopping the configure.
    message(NOTICE "${fault}")
    message(FATAL_ERROR "VELTRA_MAKER_KEYS is refused (see above)")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  veltra_check_maker_keys("${VELTRA_MAKER_KEYS}")
  message(NOTICE "VELTRA_MAKER_KEYS: ${VELTRA_MAKER_KEYS}: every block is a P-256 public key")
endif()
