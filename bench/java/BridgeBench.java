import com.qex.zavel.Cprb;
import com.qex.zavel.RmtReq;
import java.util.Arrays;

/**
 * The Java side of bench_javabridge: echo requests of BYTES bytes to ORVECHO for SECONDS
 * in mode 0 and in mode 1, then REGISTER / DIE pairs. One line each:
 * "ROAD requests/s p50us".   Usage: BridgeBench SECONDS BYTES
 */
public class BridgeBench {
    static RmtReq request = new RmtReq();

    static int send(String server, String function, byte[] data, int parmRoom, int dataRoom) {
        Cprb block = new Cprb();
        block.address(server, function);
        block.orvqdata = data;
        block.orvqdatal = data.length;
        block.orvrparml = parmRoom;
        block.orvrdatal = dataRoom;
        block.orvtimeout = 10;
        request.cprb = block;
        int rc = request.sendRequest();
        return rc != 0 ? rc : (int) (block.orvretcode & 0xFFFF);
    }

    static void report(String road, long[] took, int n, double seconds) {
        long[] sorted = Arrays.copyOf(took, n);
        Arrays.sort(sorted);
        System.out.printf("%s %.0f %.1f%n", road, n / seconds, n == 0 ? 0.0 : sorted[n / 2] / 1000.0);
    }

    static void echoes(String road, double seconds, int bytes) {
        send("HUB", "IN", new byte[0], 6, 0);
        byte[] data = new byte[bytes];
        long[] took = new long[4_000_000];
        int n = 0;
        long start = System.nanoTime(), end = start + (long) (seconds * 1e9);
        // A short warm-up, so the compiler has run before the figures are taken.
        for (int i = 0; i < 2000; ++i) send("ORVECHO", "EC", data, 0, bytes);
        start = System.nanoTime();
        end = start + (long) (seconds * 1e9);
        while (n < took.length) {
            long t0 = System.nanoTime();
            if (send("ORVECHO", "EC", data, 0, bytes) != 0) throw new IllegalStateException("echo failed");
            long t1 = System.nanoTime();
            took[n++] = t1 - t0;
            if (t1 >= end) break;
        }
        report(road, took, n, (System.nanoTime() - start) / 1e9);
        send("HUB", "EJ", new byte[0], 0, 0);
    }

    public static void main(String[] args) {
        double seconds = Double.parseDouble(args[0]);
        int bytes = Integer.parseInt(args[1]);
        request.mode = 0;
        echoes("java-mode0", seconds, bytes);
        request.mode = 1;
        if (request.registerRequest() != 0) throw new IllegalStateException("no dispatcher");
        echoes("java-mode1", seconds, bytes);
        request.unregisterRequest();
        long[] took = new long[200];
        int n = 0;
        long start = System.nanoTime();
        for (; n < took.length; ++n) {
            long t0 = System.nanoTime();
            if (request.registerRequest() != 0) throw new IllegalStateException("no dispatcher");
            took[n] = System.nanoTime() - t0;
            request.unregisterRequest();
        }
        report("java-register", took, n, (System.nanoTime() - start) / 1e9);
        System.exit(0);
    }
}
