// Powell's hybrid method for a root of n functions of n variables, as
// MINPACK's hybrd runs it (Moré, Garbow and Hillstrom's MINPACK, 1980):
// a forward-difference Jacobian (fdjac1, dense), its QR factorisation without
// column pivoting (qrfac), the orthogonal factor formed explicitly (qform),
// dogleg steps inside a trust region scaled by the Jacobian's column norms,
// Broyden rank-one updates of the factors between Jacobians (r1updt, r1mpyq),
// and MINPACK's scaled Euclidean norm (enorm). Every quantity is computed with
// the same operations in the same order, so that a caller evaluating the same
// functions gets the same doubles back: the final x, the `info` code and the
// count of evaluations. The build must not contract a * b + c into a fused
// multiply-add (see CMakeLists.txt: the module using it is compiled with
// -ffp-contract=off).
//
// The function is called as fcn(x, fvec) with pointers to n doubles and
// returns false to stop the search (hybrd's negative iflag: info is then -1).
// Meant for small n (two, for a location and a scale): work arrays live on the
// heap once per search.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kernels {

struct HybrdResult {
    int info = 0;  // 1: converged (relative error between two steps at most xtol)
    int nfev = 0;  // evaluations of the function, as hybrd counts them
};

// MINPACK's enorm: the Euclidean norm of x[0..n), summing small, medium and
// large magnitudes in three sums so that neither overflow nor underflow destroys it.
inline double minpack_enorm(std::size_t n, const double *x) {
    const double rdwarf = 3.834e-20, rgiant = 1.304e19;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, x1max = 0.0, x3max = 0.0;
    const double agiant = rgiant / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double xabs = std::fabs(x[i]);
        if (xabs > rdwarf && xabs < agiant) {
            s2 = s2 + xabs * xabs;
        } else if (xabs > rdwarf) {
            if (xabs > x1max) {
                const double r = x1max / xabs;
                s1 = 1.0 + s1 * (r * r);
                x1max = xabs;
            } else {
                const double r = xabs / x1max;
                s1 = s1 + r * r;
            }
        } else if (xabs > x3max) {
            const double r = x3max / xabs;
            s3 = 1.0 + s3 * (r * r);
            x3max = xabs;
        } else if (xabs != 0.0) {
            const double r = xabs / x3max;
            s3 = s3 + r * r;
        }
    }
    if (s1 != 0.0) return x1max * std::sqrt(s1 + (s2 / x1max) / x1max);
    if (s2 == 0.0) return x3max * std::sqrt(s3);
    if (s2 >= x3max) return std::sqrt(s2 * (1.0 + (x3max / s2) * (x3max * s3)));
    return std::sqrt(x3max * ((s2 / x3max) + (x3max * s3)));
}

namespace hybrd_detail {

// Column-major n x n matrix element (i, j).
inline double &at(std::vector<double> &a, std::size_t n, std::size_t i, std::size_t j) { return a[i + j * n]; }

// qrfac without pivoting: a = Q R, the Householder vectors left on and below
// a's diagonal, R's strict upper triangle above it, R's diagonal in rdiag;
// acnorm the norms of a's columns on entry.
inline void qrfac(std::size_t n, std::vector<double> &a, double *rdiag, double *acnorm) {
    for (std::size_t j = 0; j < n; ++j) {
        rdiag[j] = minpack_enorm(n, &a[j * n]);
        acnorm[j] = rdiag[j];
    }
    for (std::size_t j = 0; j < n; ++j) {
        double ajnorm = minpack_enorm(n - j, &at(a, n, j, j));
        if (ajnorm != 0.0) {
            if (at(a, n, j, j) < 0.0) ajnorm = -ajnorm;
            for (std::size_t i = j; i < n; ++i) at(a, n, i, j) = at(a, n, i, j) / ajnorm;
            at(a, n, j, j) = at(a, n, j, j) + 1.0;
            for (std::size_t k = j + 1; k < n; ++k) {
                double sum = 0.0;
                for (std::size_t i = j; i < n; ++i) sum = sum + at(a, n, i, j) * at(a, n, i, k);
                const double temp = sum / at(a, n, j, j);
                for (std::size_t i = j; i < n; ++i) at(a, n, i, k) = at(a, n, i, k) - temp * at(a, n, i, j);
            }
        }
        rdiag[j] = -ajnorm;
    }
}

// qform: the orthogonal Q of qrfac's factored form, in q.
inline void qform(std::size_t n, std::vector<double> &q, double *wa) {
    for (std::size_t j = 1; j < n; ++j)
        for (std::size_t i = 0; i < j; ++i) at(q, n, i, j) = 0.0;
    for (std::size_t l = 0; l < n; ++l) {
        const std::size_t k = n - 1 - l;
        for (std::size_t i = k; i < n; ++i) {
            wa[i] = at(q, n, i, k);
            at(q, n, i, k) = 0.0;
        }
        at(q, n, k, k) = 1.0;
        if (wa[k] == 0.0) continue;
        for (std::size_t j = k; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t i = k; i < n; ++i) sum = sum + at(q, n, i, j) * wa[i];
            const double temp = sum / wa[k];
            for (std::size_t i = k; i < n; ++i) at(q, n, i, j) = at(q, n, i, j) - temp * wa[i];
        }
    }
}

// dogleg: the step x minimising ||qtb - R x|| over the scaled ball of radius
// delta along the dogleg path. r is R's upper triangle packed by rows.
inline void dogleg(std::size_t n, const double *r, const double *diag, const double *qtb, double delta, double *x,
                   double *wa1, double *wa2) {
    const double epsmch = DBL_EPSILON;
    // the Gauss-Newton direction
    std::size_t jj = (n * (n + 1)) / 2;  // one past the last element (0-based)
    for (std::size_t k = 1; k <= n; ++k) {
        const std::size_t j = n - k;
        jj = jj - k;
        std::size_t l = jj + 1;
        double sum = 0.0;
        for (std::size_t i = j + 1; i < n; ++i) {
            sum = sum + r[l] * x[i];
            l = l + 1;
        }
        double temp = r[jj];
        if (temp == 0.0) {
            l = j;
            for (std::size_t i = 0; i <= j; ++i) {
                temp = std::max(temp, std::fabs(r[l]));
                l = l + n - 1 - i;
            }
            temp = epsmch * temp;
            if (temp == 0.0) temp = epsmch;
        }
        x[j] = (qtb[j] - sum) / temp;
    }
    for (std::size_t j = 0; j < n; ++j) {
        wa1[j] = 0.0;
        wa2[j] = diag[j] * x[j];
    }
    const double qnorm = minpack_enorm(n, wa2);
    if (qnorm <= delta) return;
    // the scaled gradient direction
    std::size_t l = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double temp = qtb[j];
        for (std::size_t i = j; i < n; ++i) {
            wa1[i] = wa1[i] + r[l] * temp;
            l = l + 1;
        }
        wa1[j] = wa1[j] / diag[j];
    }
    const double gnorm = minpack_enorm(n, wa1);
    double sgnorm = 0.0;
    double alpha = delta / qnorm;
    if (gnorm != 0.0) {
        for (std::size_t j = 0; j < n; ++j) wa1[j] = (wa1[j] / gnorm) / diag[j];
        l = 0;
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t i = j; i < n; ++i) {
                sum = sum + r[l] * wa1[i];
                l = l + 1;
            }
            wa2[j] = sum;
        }
        const double temp = minpack_enorm(n, wa2);
        sgnorm = (gnorm / temp) / temp;
        alpha = 0.0;
        if (sgnorm < delta) {
            // the point along the dogleg at the region's boundary
            const double bnorm = minpack_enorm(n, qtb);
            double t = (bnorm / gnorm) * (bnorm / qnorm) * (sgnorm / delta);
            const double dq = delta / qnorm, sd = sgnorm / delta;
            const double a = t - dq;
            t = t - dq * (sd * sd) + std::sqrt(a * a + (1.0 - dq * dq) * (1.0 - sd * sd));
            alpha = (dq * (1.0 - sd * sd)) / t;
        }
    }
    const double temp = (1.0 - alpha) * std::min(sgnorm, delta);
    for (std::size_t j = 0; j < n; ++j) x[j] = temp * wa1[j] + alpha * x[j];
}

// A Givens rotation as r1updt determines it, eliminating b against a:
// (cos, sin, tau), tau the number that recovers it.
inline void givens(double a, double b, double &cos, double &sin, double &tau) {
    const double giant = DBL_MAX;
    if (std::fabs(a) >= std::fabs(b)) {
        const double tan = b / a;
        cos = 0.5 / std::sqrt(0.25 + 0.25 * (tan * tan));
        sin = cos * tan;
        tau = sin;
    } else {
        const double cotan = a / b;
        sin = 0.5 / std::sqrt(0.25 + 0.25 * (cotan * cotan));
        cos = sin * cotan;
        tau = 1.0;
        if (std::fabs(cos) * giant > 1.0) tau = 1.0 / cos;
    }
}

// r1updt for a square s (packed by rows): s + u v^T brought back to upper
// triangular form by Givens rotations, recorded in v and w. True where the
// result has a zero on its diagonal.
inline bool r1updt(std::size_t n, double *s, const double *u, double *v, double *w) {
    std::size_t jj = (n * (n + 1)) / 2 - 1;  // the last diagonal element
    w[n - 1] = s[jj];
    for (std::size_t nmj = 1; nmj < n; ++nmj) {
        const std::size_t j = n - 1 - nmj;
        jj = jj - (n - j);
        w[j] = 0.0;
        if (v[j] == 0.0) continue;
        double cos, sin, tau;
        givens(v[n - 1], v[j], cos, sin, tau);
        v[n - 1] = sin * v[j] + cos * v[n - 1];
        v[j] = tau;
        std::size_t l = jj;
        for (std::size_t i = j; i < n; ++i) {
            const double temp = cos * s[l] - sin * w[i];
            w[i] = sin * s[l] + cos * w[i];
            s[l] = temp;
            l = l + 1;
        }
    }
    for (std::size_t i = 0; i < n; ++i) w[i] = w[i] + v[n - 1] * u[i];
    bool sing = false;
    for (std::size_t j = 0; j + 1 < n; ++j) {
        if (w[j] != 0.0) {
            double cos, sin, tau;
            givens(s[jj], w[j], cos, sin, tau);
            std::size_t l = jj;
            for (std::size_t i = j; i < n; ++i) {
                const double temp = cos * s[l] + sin * w[i];
                w[i] = -sin * s[l] + cos * w[i];
                s[l] = temp;
                l = l + 1;
            }
            w[j] = tau;
        }
        if (s[jj] == 0.0) sing = true;
        jj = jj + (n - j);
    }
    s[jj] = w[n - 1];
    if (s[jj] == 0.0) sing = true;
    return sing;
}

// The rotation r1updt recorded as t: (cos, sin).
inline void rotation_of(double t, double &cos, double &sin) {
    if (std::fabs(t) > 1.0) {
        cos = 1.0 / t;
        sin = std::sqrt(1.0 - cos * cos);
    } else {
        sin = t;
        cos = std::sqrt(1.0 - sin * sin);
    }
}

// r1mpyq: the m x n column-major a (leading dimension lda) times the
// rotations recorded in v and w.
inline void r1mpyq(std::size_t m, std::size_t n, double *a, std::size_t lda, const double *v, const double *w) {
    if (n < 2) return;
    for (std::size_t nmj = 1; nmj < n; ++nmj) {
        const std::size_t j = n - 1 - nmj;
        double cos, sin;
        rotation_of(v[j], cos, sin);
        for (std::size_t i = 0; i < m; ++i) {
            const double temp = cos * a[i + j * lda] - sin * a[i + (n - 1) * lda];
            a[i + (n - 1) * lda] = sin * a[i + j * lda] + cos * a[i + (n - 1) * lda];
            a[i + j * lda] = temp;
        }
    }
    for (std::size_t j = 0; j + 1 < n; ++j) {
        double cos, sin;
        rotation_of(w[j], cos, sin);
        for (std::size_t i = 0; i < m; ++i) {
            const double temp = cos * a[i + j * lda] + sin * a[i + (n - 1) * lda];
            a[i + (n - 1) * lda] = -sin * a[i + j * lda] + cos * a[i + (n - 1) * lda];
            a[i + j * lda] = temp;
        }
    }
}

}  // namespace hybrd_detail

// hybrd with a dense Jacobian (no band), scaling by the Jacobian's column
// norms (mode 1) and no printing: x holds the start on entry and the last
// accepted point on return. xtol: the relative step tolerance; maxfev: the
// most evaluations; epsfcn: the functions' relative error (the differences'
// step is sqrt(max(epsfcn, machine epsilon)) times |x_j|); factor: the first
// step bound's multiple of the scaled start's norm. info 0 for bad arguments,
// 1 converged, 2 maxfev reached, 3 xtol too small, 4 and 5 no progress, -1
// stopped by the function.
template <class F>
HybrdResult hybrd(F &&fcn, std::size_t n, double *x, double xtol, int maxfev, double epsfcn, double factor) {
    using namespace hybrd_detail;
    HybrdResult result;
    int &info = result.info;
    int &nfev = result.nfev;
    const double epsmch = DBL_EPSILON;
    if (n == 0 || !(xtol >= 0.0) || maxfev <= 0 || !(factor > 0.0)) return result;
    std::vector<double> fvec(n), diag(n), fjac(n * n), r(n * (n + 1) / 2), qtf(n), wa1(n), wa2(n), wa3(n), wa4(n);
    auto stop = [&] {
        info = -1;
        return result;
    };
    if (!fcn(static_cast<const double *>(x), fvec.data())) return stop();
    nfev = 1;
    double fnorm = minpack_enorm(n, fvec.data());
    const int msum = static_cast<int>(n);  // ml = mu = n - 1: the whole matrix
    int iter = 1, ncsuc = 0, ncfail = 0, nslow1 = 0, nslow2 = 0;
    double delta = 0.0, xnorm = 0.0;
    const double eps = std::sqrt(std::max(epsfcn, epsmch));
    for (;;) {  // a new Jacobian
        bool jeval = true;
        // fdjac1, dense
        for (std::size_t j = 0; j < n; ++j) {
            const double temp = x[j];
            double h = eps * std::fabs(temp);
            if (h == 0.0) h = eps;
            x[j] = temp + h;
            const bool ok = fcn(static_cast<const double *>(x), wa1.data());
            x[j] = temp;
            if (!ok) {
                nfev = nfev + msum;
                return stop();
            }
            for (std::size_t i = 0; i < n; ++i) at(fjac, n, i, j) = (wa1[i] - fvec[i]) / h;
        }
        nfev = nfev + msum;
        qrfac(n, fjac, wa1.data(), wa2.data());
        if (iter == 1) {
            for (std::size_t j = 0; j < n; ++j) {
                diag[j] = wa2[j];
                if (wa2[j] == 0.0) diag[j] = 1.0;
            }
            for (std::size_t j = 0; j < n; ++j) wa3[j] = diag[j] * x[j];
            xnorm = minpack_enorm(n, wa3.data());
            delta = factor * xnorm;
            if (delta == 0.0) delta = factor;
        }
        // Q^T fvec in qtf
        for (std::size_t i = 0; i < n; ++i) qtf[i] = fvec[i];
        for (std::size_t j = 0; j < n; ++j) {
            if (at(fjac, n, j, j) == 0.0) continue;
            double sum = 0.0;
            for (std::size_t i = j; i < n; ++i) sum = sum + at(fjac, n, i, j) * qtf[i];
            const double temp = -sum / at(fjac, n, j, j);
            for (std::size_t i = j; i < n; ++i) qtf[i] = qtf[i] + at(fjac, n, i, j) * temp;
        }
        // R, packed by rows
        for (std::size_t j = 0; j < n; ++j) {
            std::size_t l = j;
            for (std::size_t i = 0; i < j; ++i) {
                r[l] = at(fjac, n, i, j);
                l = l + n - 1 - i;
            }
            r[l] = wa1[j];
        }
        qform(n, fjac, wa1.data());
        for (std::size_t j = 0; j < n; ++j) diag[j] = std::max(diag[j], wa2[j]);
        for (;;) {  // steps with the updated factors
            dogleg(n, r.data(), diag.data(), qtf.data(), delta, wa1.data(), wa2.data(), wa3.data());
            for (std::size_t j = 0; j < n; ++j) {
                wa1[j] = -wa1[j];
                wa2[j] = x[j] + wa1[j];
                wa3[j] = diag[j] * wa1[j];
            }
            const double pnorm = minpack_enorm(n, wa3.data());
            if (iter == 1) delta = std::min(delta, pnorm);
            if (!fcn(static_cast<const double *>(wa2.data()), wa4.data())) {
                nfev = nfev + 1;
                return stop();
            }
            nfev = nfev + 1;
            const double fnorm1 = minpack_enorm(n, wa4.data());
            double actred = -1.0;
            if (fnorm1 < fnorm) {
                const double q = fnorm1 / fnorm;
                actred = 1.0 - q * q;
            }
            std::size_t l = 0;
            for (std::size_t i = 0; i < n; ++i) {
                double sum = 0.0;
                for (std::size_t j = i; j < n; ++j) {
                    sum = sum + r[l] * wa1[j];
                    l = l + 1;
                }
                wa3[i] = qtf[i] + sum;
            }
            double temp = minpack_enorm(n, wa3.data());
            double prered = 0.0;
            if (temp < fnorm) {
                const double q = temp / fnorm;
                prered = 1.0 - q * q;
            }
            double ratio = 0.0;
            if (prered > 0.0) ratio = actred / prered;
            if (ratio < 0.1) {
                ncsuc = 0;
                ncfail = ncfail + 1;
                delta = 0.5 * delta;
            } else {
                ncfail = 0;
                ncsuc = ncsuc + 1;
                if (ratio >= 0.5 || ncsuc > 1) delta = std::max(delta, pnorm / 0.5);
                if (std::fabs(ratio - 1.0) <= 0.1) delta = pnorm / 0.5;
            }
            if (ratio >= 1e-4) {  // a successful step
                for (std::size_t j = 0; j < n; ++j) {
                    x[j] = wa2[j];
                    wa2[j] = diag[j] * x[j];
                    fvec[j] = wa4[j];
                }
                xnorm = minpack_enorm(n, wa2.data());
                fnorm = fnorm1;
                iter = iter + 1;
            }
            nslow1 = nslow1 + 1;
            if (actred >= 0.001) nslow1 = 0;
            if (jeval) nslow2 = nslow2 + 1;
            if (actred >= 0.1) nslow2 = 0;
            if (delta <= xtol * xnorm || fnorm == 0.0) info = 1;
            if (info != 0) return result;
            if (nfev >= maxfev) info = 2;
            if (0.1 * std::max(0.1 * delta, pnorm) <= epsmch * xnorm) info = 3;
            if (nslow2 == 5) info = 4;
            if (nslow1 == 10) info = 5;
            if (info != 0) return result;
            if (ncfail == 2) break;  // a new Jacobian
            // Broyden's rank-one update of the factors
            for (std::size_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (std::size_t i = 0; i < n; ++i) sum = sum + at(fjac, n, i, j) * wa4[i];
                wa2[j] = (sum - wa3[j]) / pnorm;
                wa1[j] = diag[j] * ((diag[j] * wa1[j]) / pnorm);
                if (ratio >= 1e-4) qtf[j] = sum;
            }
            r1updt(n, r.data(), wa1.data(), wa2.data(), wa3.data());
            r1mpyq(n, n, fjac.data(), n, wa2.data(), wa3.data());
            r1mpyq(1, n, qtf.data(), 1, wa2.data(), wa3.data());
            jeval = false;
        }
    }
}

}  // namespace kernels
