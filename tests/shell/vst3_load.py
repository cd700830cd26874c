"""Loads a VST3 module the way a host does: module entry, plug-in factory, class list, then one
audio component created and released. Usage: vst3_load.py <module .so> <expected class name>"""
import ctypes
import sys

path, expected = sys.argv[1], sys.argv[2]
lib = ctypes.CDLL(path)

lib.ModuleEntry.argtypes = [ctypes.c_void_p]
lib.ModuleEntry.restype = ctypes.c_bool
assert lib.ModuleEntry(None), "ModuleEntry failed"

lib.GetPluginFactory.restype = ctypes.c_void_p
factory = lib.GetPluginFactory()
assert factory, "no plug-in factory"


def method(obj, index, restype, *argtypes):
    """The index-th entry of the object's table of virtual functions."""
    table = ctypes.cast(ctypes.c_void_p.from_address(obj).value, ctypes.POINTER(ctypes.c_void_p))
    return ctypes.CFUNCTYPE(restype, ctypes.c_void_p, *argtypes)(table[index])


class PClassInfo(ctypes.Structure):
    _fields_ = [("cid", ctypes.c_ubyte * 16), ("cardinality", ctypes.c_int32),
                ("category", ctypes.c_char * 32), ("name", ctypes.c_char * 64)]


# IPluginFactory: queryInterface, addRef, release, getFactoryInfo, countClasses, getClassInfo, createInstance
count = method(factory, 4, ctypes.c_int32)(factory)
classes = []
for i in range(count):
    info = PClassInfo()
    assert method(factory, 5, ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(PClassInfo))(
        factory, i, ctypes.byref(info)) == 0
    classes.append(info)
    print("class:", info.category.decode(), "/", info.name.decode())

audio = [c for c in classes if c.category == b"Audio Module Class"]
assert audio and audio[0].name.decode() == expected, "no audio module class named " + expected

# IComponent's interface id (E831FF31-F2D54301-928EBBEE-25697802), in plain byte order.
icomponent = (ctypes.c_ubyte * 16)(*bytes.fromhex("E831FF31F2D54301928EBBEE25697802"))
obj = ctypes.c_void_p()
result = method(factory, 6, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p))(
    factory, ctypes.addressof(audio[0].cid), ctypes.addressof(icomponent), ctypes.byref(obj))
assert result == 0 and obj.value, "the audio component could not be created"
print("component created")
method(obj.value, 2, ctypes.c_uint32)(obj.value)   # release
method(factory, 2, ctypes.c_uint32)(factory)

lib.ModuleExit.restype = ctypes.c_bool
assert lib.ModuleExit(), "ModuleExit failed"
print("vst3: ok")
