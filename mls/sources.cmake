# The sources both builds of the RFC 9420 engine share: the native one the test vectors check and
# the wasm32-wasi one of the module. Paths are relative to mls/src and to BearSSL's tree.
set(OSTREL_MLS_RFC_FILES
    rfc/codec.c
    rfc/treemath.c
    rfc/crypto.c
    rfc/keyschedule.c
    rfc/secrettree.c
    rfc/structs.c
    rfc/framing.c
    rfc/tree.c
    rfc/capabilities.c
    rfc/treekem.c
    rfc/welcome.c
    rfc/state.c
    rfc/member.c
    rfc/persist.c)
# BearSSL's constant-time AES (bitsliced, in counter mode), its constant-time GHASH and GCM.
set(OSTREL_BEARSSL_FILES
    src/aead/gcm.c
    src/symcipher/aes_ct.c
    src/symcipher/aes_ct_enc.c
    src/symcipher/aes_ct_ctr.c
    src/hash/ghash_ctmul.c
    src/codec/ccopy.c)
