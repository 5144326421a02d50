#!/usr/bin/python3
"""Writes the seed inputs in seeds/: tokens made by PyJWT (Debian's
python3-jwt) under the fuzz target's secret, so that mutations start from
inputs that reach the signature and claim checks.

Run from this directory: ./make_seeds.py
"""
import pathlib

import jwt

SECRET = "fuzz secret"
EXP_2100 = 4102444800
BASE = {"staffId": 42, "email": "gv@truong.edu.vn", "exp": EXP_2100, "iat": 1717200000}

seeds = {
    "valid_hs256": jwt.encode(BASE, SECRET, algorithm="HS256"),
    "valid_hs512": jwt.encode(BASE, SECRET, algorithm="HS512"),
    "valid_nbf": jwt.encode(dict(BASE, nbf=1717200000), SECRET, algorithm="HS384"),
    "expired": jwt.encode(dict(BASE, exp=946684800), SECRET, algorithm="HS256"),
    "no_email": jwt.encode({"staffId": 42, "exp": EXP_2100}, SECRET, algorithm="HS256"),
    "fractional_id": jwt.encode(dict(BASE, staffId=1.5), SECRET, algorithm="HS256"),
    "alg_none": jwt.encode(BASE, None, algorithm="none"),
    "other_secret": jwt.encode(BASE, "not the fuzz secret", algorithm="HS256"),
}
out = pathlib.Path("seeds")
out.mkdir(exist_ok=True)
for name, token in seeds.items():
    (out / name).write_text(token)
