"""Opens model files without the program, with openssl, base64, zlib and json:
  model_envelope.py open FILE KEY.der          prints the bundle's JSON text
  model_envelope.py cut-zlib FILE KEY.der OUT  the same file with its zlib stream cut in half
"""
import base64, struct, subprocess, sys, zlib


def envelope(path):
    lines = open(path).read().split("\n")
    while lines and lines[0].startswith("#"):
        lines.pop(0)
    env = base64.b64decode("".join(lines))
    (k,) = struct.unpack("<i", env[:4])
    return env[4:4 + k], env[4 + k:20 + k], env[20 + k:]


def aes(args, data):
    return subprocess.run(["openssl", "enc", "-aes-128-cbc"] + args, input=data,
                          capture_output=True, check=True).stdout


def open_payload(path, key_der):
    sealed, iv, cipher = envelope(path)
    key = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", key_der, "-keyform", "DER"],
                         input=sealed, capture_output=True, check=True).stdout
    return sealed, key, iv, aes(["-d", "-K", key.hex(), "-iv", iv.hex()], cipher)


cmd = sys.argv[1]
if cmd == "open":
    payload = open_payload(sys.argv[2], sys.argv[3])[3]
    sys.stdout.write(zlib.decompress(payload).decode())
elif cmd == "cut-zlib":
    sealed, key, iv, payload = open_payload(sys.argv[2], sys.argv[3])
    cipher = aes(["-K", key.hex(), "-iv", iv.hex()], payload[:len(payload) // 2])
    env = struct.pack("<i", len(sealed)) + sealed + iv + cipher
    open(sys.argv[4], "w").write(base64.b64encode(env).decode() + "\n")
