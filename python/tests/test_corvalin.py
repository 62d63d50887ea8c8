"""The Python package against the program it runs: the installed wheel's,
or the one CORVALIN names (a build tree's, or a wrapper that runs the
Windows build under Wine or the ARM64 one under qemu). Pictures are made
here, in code."""

import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

import corvalin


def hdr(width, height, seed=1, rows=None):
    """A flat Radiance picture of smooth gradients (no scanline starts with
    the bytes 2, 2, which would read as run-length); rows: only the first
    rows of its pixel data (a picture cut short)."""
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            pixels += bytes([3 + (x * 7 + seed) % 250, 3 + (y * 11 + seed) % 250, 3 + (x + y) % 250, 120 + (x + y + seed) % 16])
    head = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (height, width)
    return head + bytes(pixels[: (rows if rows is not None else height) * width * 4])


def corrupt(width=16):
    """A picture whose first run-length scanline names the wrong width."""
    return b"#?RADIANCE\n\n-Y 2 +X %d\n" % width + bytes([2, 2, 0, width - 1]) + bytes(200)


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def own_tiff(tmp_path, data):
    """The TIFF the program itself makes of data, run directly."""
    picture = write(tmp_path / "own" / "p.hdr", data)
    subprocess.run([corvalin.program(), str(picture)], stdout=subprocess.DEVNULL, check=True)
    return (tmp_path / "own" / "p.tif").read_bytes()


def test_one_picture_gives_the_programs_own_tiff(tmp_path):
    data = hdr(37, 5)
    result = corvalin.convert(write(tmp_path / "sky.hdr", data))
    assert (result.whole, result.status, result.message) == (True, 0, "Finished!")
    assert result.tiff == str(tmp_path / "sky.tif")
    assert open(result.tiff, "rb").read() == own_tiff(tmp_path, data)


@pytest.mark.parametrize("name", ["with space/a b.hdr", "Café 日本/Café 日本.hdr", "x.pic", "shot.rgbe"])
def test_names_as_the_program_has_them(tmp_path, name):
    # .pic reads x.hdr when there is one, else x.pic; .rgbe is not a short
    # extension: shot.rgbe.tif.
    picture = write(tmp_path / name, hdr(9, 3))
    result = corvalin.convert(str(picture))
    assert result.whole and os.path.isfile(result.tiff)
    want = {"x.pic": "x.tif", "shot.rgbe": "shot.rgbe.tif"}.get(name, picture.name[:-4] + ".tif")
    assert os.path.basename(result.tiff) == want


def test_picture_cut_short_gives_a_tiff_and_status_1(tmp_path):
    picture = write(tmp_path / "short.hdr", hdr(20, 6, rows=2))
    result = corvalin.convert(picture)
    assert (result.whole, result.status) == (False, 1)
    assert result.reason == "Warning: HDR file ended early; missing pixels set to black."
    assert os.path.getsize(result.tiff) > 20 * 6 * 12
    with pytest.raises(corvalin.ConversionError) as raised:
        corvalin.convert(picture, strict=True)
    assert raised.value.result.tiff == result.tiff


@pytest.mark.parametrize("data, reason", [(None, 'Error opening HDR file: "'), (corrupt(), "Fatal error while reading HDR file.")])
def test_failure_without_a_tiff_raises(tmp_path, data, reason):
    picture = tmp_path / "p.hdr"
    if data is not None:
        write(picture, data)
    with pytest.raises(corvalin.ConversionError) as raised:
        corvalin.convert(picture)
    result = raised.value.result
    assert (result.status, result.tiff) == (1, None)
    assert result.reason.startswith(reason), result.messages
    assert not (tmp_path / "p.tif").exists()


@pytest.fixture
def counted(tmp_path, monkeypatch):
    """CORVALIN as a wrapper around the program that records the most
    conversions that ran at once."""
    if os.name == "nt":
        pytest.skip("the wrapper is a shell script")
    log = tmp_path / "running"
    log.mkdir()
    wrapper = tmp_path / "wrapper"
    wrapper.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        mkdir '{log}/'$$
        ls '{log}' | grep -c -v max >>'{log}/max'
        '{corvalin.program()}' "$@"; status=$?
        rmdir '{log}/'$$
        exit $status
        """))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("CORVALIN", str(wrapper))
    return lambda: max(int(n) for n in (log / "max").read_text().split())


def batch(folder, count=50, broken=(7, 23, 41)):
    """count pictures, different each, those at broken corrupt."""
    return [str(write(folder / f"p{k:02d}.hdr", corrupt() if k in broken else hdr(12, 3, seed=k))) for k in range(count)]


def own_pool(pictures, **options):
    return corvalin.convert_many(pictures, **options)


def dask_cluster(pictures, **options):
    """A cluster of two worker processes on this machine, which start with
    this process's environment (CORVALIN among it)."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        return corvalin.convert_many(pictures, executor=client.get_executor(pure=False), **options)


@pytest.mark.parametrize("run, jobs", [(own_pool, 3), (dask_cluster, 2)], ids=["own pool", "Dask cluster"])
def test_batch_reports_each_picture_in_order(tmp_path, counted, run, jobs):
    pictures = batch(tmp_path / "pictures")
    calls = []
    results = run(pictures, jobs=jobs, progress=lambda *args: calls.append(args))
    assert [r.picture for r in results] == pictures
    assert [k for k, r in enumerate(results) if not r.whole] == [7, 23, 41]
    assert all(r.tiff is None and r.status == 1 for r in results if not r.whole)
    assert [(done, total) for done, total, _ in calls] == [(k, 50) for k in range(1, 51)]
    assert sorted(r.picture for _, _, r in calls) == sorted(pictures)
    # At most jobs at once; a pool of our own runs them side by side, while
    # Dask may give both tasks to one single-threaded worker.
    assert (1 if run is dask_cluster else 2) <= counted() <= jobs
    for k in (0, 49):
        assert open(results[k].tiff, "rb").read() == own_tiff(tmp_path, hdr(12, 3, seed=k))


def test_batch_through_a_process_pool(tmp_path):
    from concurrent.futures import ProcessPoolExecutor

    pictures = batch(tmp_path, count=6, broken=(2,))
    with ProcessPoolExecutor(2) as pool:
        results = corvalin.convert_many(pictures, executor=pool)
    assert [r.whole for r in results] == [True, True, False, True, True, True]


def test_pixels_are_the_exact_values_upright(tmp_path):
    np = pytest.importorskip("numpy")
    tifffile = pytest.importorskip("tifffile")
    data = hdr(31, 4)
    result = corvalin.convert(write(tmp_path / "p.hdr", data))
    pixels = result.pixels()
    assert pixels.shape == (4, 31, 3) and pixels.dtype == np.float32 and not pixels.flags.writeable
    assert np.array_equal(pixels, tifffile.imread(result.tiff))
    rgbe = np.frombuffer(data[-31 * 4 * 4:], np.uint8).reshape(4, 31, 4).astype(np.float64)
    want = (rgbe[..., :3] + 0.5) * np.exp2(rgbe[..., 3:] - 136)
    assert np.array_equal(pixels, want.astype(np.float32))


def test_pixels_of_a_bigtiff_are_mapped(tmp_path):
    np = pytest.importorskip("numpy")
    if shutil.disk_usage(tmp_path).free < 6e9:
        pytest.skip("the 4.3 GB TIFF (mostly a hole) needs its size free on the disk")
    # A header and no pixel: the TIFF, past 4 GiB, is a BigTIFF of holes.
    result = corvalin.convert(write(tmp_path / "big.hdr", b"#?RADIANCE\n\n-Y 18000 +X 20000\n"))
    assert result.status == 1 and open(result.tiff, "rb").read(4) == b"II+\0"
    pixels = result.pixels()
    assert pixels.shape == (18000, 20000, 3)
    assert not pixels[0, :5].any() and not pixels[-1, -5:].any()


def test_pixels_without_numpy_say_what_to_install(tmp_path, monkeypatch):
    result = corvalin.convert(write(tmp_path / "p.hdr", hdr(3, 2)))
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ImportError, match="needs NumPy"):
        result.pixels()


def test_command_line_batch(tmp_path):
    pictures = batch(tmp_path / "folder", count=5, broken=(3,))
    write(tmp_path / "folder" / "notes.txt", b"not a picture")
    lone = write(tmp_path / "lone picture.hdr", hdr(5, 2))
    done = subprocess.run([sys.executable, "-m", "corvalin", "-j", "2", str(tmp_path / "folder"), str(lone)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    lines = done.stdout.decode("utf-8").splitlines()
    assert done.returncode == 1, done.stderr
    assert lines[3] == f"{pictures[3]}: FAILED: Fatal error while reading HDR file."
    assert lines[5] == f"{lone} -> {str(lone)[:-4]}.tif"
    assert [l.split(" -> ")[0] for l in lines[:6] if " -> " in l] == [p for k, p in enumerate(pictures) if k != 3] + [str(lone)]
    assert lines[6].startswith("6 pictures: 5 whole, 0 cut short, 1 failed")
    whole = subprocess.run([sys.executable, "-m", "corvalin", str(lone)], stdout=subprocess.DEVNULL, check=False)
    assert whole.returncode == 0
