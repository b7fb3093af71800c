// Translation unit that owns a shared precompiled header (see TalmoPch.cmake).
